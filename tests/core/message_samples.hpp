#pragma once
// One sample message of every kind (in kind order) for tests that run over all kinds: filled samples
// hold a value in every field (optionals present, lists non-empty, numbers at the edge of their range,
// strings that need escapes); default samples are default-constructed payloads.

#include <string_view>
#include <vector>

#include "core/protocol/message.hpp"

namespace quarn::core::protocol::testing {

const std::vector<Message>& filled_samples();
const std::vector<Message>& default_samples();

// The session identifier that filled samples hold in a SessionId field of that name.
SessionId id_for(std::string_view field);

}  // namespace quarn::core::protocol::testing
