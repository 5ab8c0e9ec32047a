// The gateway client's completion records. The completion interface belongs
// to the core's model-judged planner, which calls it; the client implements
// it, so the core never depends on this library.
#pragma once

#include "core/model.hpp"

namespace tovik_llm::types {

using tovik_core::model::CompletionRequest;
using tovik_core::model::LlmClient;
using tovik_core::model::LlmError;
using tovik_core::model::LlmResult;

}  // namespace tovik_llm::types
