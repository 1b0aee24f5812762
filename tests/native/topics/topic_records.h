// A fixture for tests over parsed topic records: a locked heap allocator for the records, freed
// with the fixture, and std::regex standing in for the interpreter's re.search in pattern parts.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dorvik_topic_parse.h"
#include "topic_match.h"

class TopicRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = c_heap_allocator_new(1 << 16, 1 << 22, 8);
    tmpl_ = c_ap_template_new(nullptr, heap_, true, false, true);
    c_topic_match_set_pattern_search(regex_search);
  }
  void TearDown() override {
    for (evt_topic* t : topics_) c_ap_free(t);
    c_topic_match_set_pattern_search(nullptr);
    std::free(tmpl_);
    c_heap_allocator_release(heap_);
  }
  evt_topic* topic(const std::string& text) {
    const char* error = nullptr;
    evt_topic* t = c_evt_topic_parse(text.data(), text.size(), tmpl_, &error);
    EXPECT_NE(t, nullptr) << text << ": " << (error ? error : "no memory");
    topics_.push_back(t);
    return t;
  }
  // A pattern that does not compile matches nothing.
  static int regex_search(const char* pattern, const char* text, uint64_t len) {
    try {
      return std::regex_search(std::string(text, len), std::regex(pattern)) ? 1 : 0;
    } catch (const std::regex_error&) {
      return 0;
    }
  }

  heap_allocator* heap_ = nullptr;
  allocator_protocol* tmpl_ = nullptr;
  std::vector<evt_topic*> topics_;
};
