// The JSON codec of the workspace file operation and transfer messages; one of several units so that they
// compile in parallel.

#include "core/protocol/file_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kFileOps106[22] = {
    make_ops<FetchFile>(),
    make_ops<FileContent>(),
    make_ops<SaveFile>(),
    make_ops<SaveFileResult>(),
    make_ops<TempFileUploadStart>(),
    make_ops<TempFileUploadResult>(),
    make_ops<UploadStart>(),
    make_ops<UploadResult>(),
    make_ops<DownloadStart>(),
    make_ops<DownloadResult>(),
    make_ops<CreatePath>(),
    make_ops<CreatePathResult>(),
    make_ops<DeletePaths>(),
    make_ops<DeletePathsResult>(),
    make_ops<PastePaths>(),
    make_ops<PastePathsResult>(),
    make_ops<RenamePath>(),
    make_ops<RenamePathResult>(),
    make_ops<GenerateQuarnConfig>(),
    make_ops<GenerateQuarnConfigResult>(),
    make_ops<StartStaticHttpServer>(),
    make_ops<StartStaticHttpServerResult>(),
};

}  // namespace quarn::core::protocol::detail
