// Protobuf messages written as text format in tests.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace ferrylink::whatsapp::testing {

template <class M>
M Parse(const std::string& text) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) ADD_FAILURE() << "bad text proto: " << text;
  return m;
}

}  // namespace ferrylink::whatsapp::testing
