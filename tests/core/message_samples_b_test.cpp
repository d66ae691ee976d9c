// The second half of the sample messages (see message_samples.hpp); a unit of its own so that the two
// halves compile in parallel.

#include "message_sample_fill.hpp"

namespace quarn::core::protocol::testing {

void add_second_half(std::vector<Message>& filled, std::vector<Message>& defaults) {
    add_samples<110, kMessageKindCount>(filled, defaults);
}

}  // namespace quarn::core::protocol::testing
