// The JSON codec of the workspace listing, watch and search messages; one of several units so that they
// compile in parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/workspace_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kWorkspaceOps22[7] = {
    make_ops<ListPathContent>(),       make_ops<SetFsWatchers>(),
    make_ops<PathContentList>(),       make_ops<FindFiles>(),
    make_ops<FindFilesResult>(),       make_ops<SearchPathNames>(),
    make_ops<SearchPathNamesResult>(),
};

}  // namespace quarn::core::protocol::detail
