// What other modules bind from varnel.base.c_memplan: the named variables and their signature
// texts. Each entry's capsule holds the address of the module global, so `*MD_DEFAULT_ALLOCATOR`
// read at each allocation is the current template.
#pragma once

inline constexpr const char kMemplanModule[] = "varnel.base.c_memplan";
inline constexpr const char kAllocatorProtocolPtrSig[] = "allocator_protocol *";  // MD_*_ALLOCATOR
inline constexpr const char kBoolSig[] = "bool";                                  // MD_CFG_*
inline constexpr const char kHeapAllocatorPtrSig[] = "heap_allocator *";          // HEAP_ALLOCATOR
inline constexpr const char kShmAllocatorCtxPtrSig[] = "shm_allocator_ctx *";     // SHM_ALLOCATOR
inline constexpr const char kMDConfigContextPtrSig[] = "MDConfigContext *";       // MD_SHARED, ...
inline constexpr const char kMDShmPrefix[] = "c_md_shm";
