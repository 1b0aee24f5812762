"""Native modules of dorvik: c_topic (topics), c_event (payloads, hooks), c_engine and c_engine_ex (engines)."""
