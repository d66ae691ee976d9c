// The JSON codec of the git status, history, commit and stash messages; one of several units so that they
// compile in parallel.

#include "core/protocol/git_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kGitOps41[34] = {
    make_ops<GitChangedFiles>(),
    make_ops<GitChangedFilesList>(),
    make_ops<GitLog>(),
    make_ops<GitLogList>(),
    make_ops<GitDiff>(),
    make_ops<GitDiffResult>(),
    make_ops<GitStage>(),
    make_ops<GitUnstage>(),
    make_ops<GitDiscard>(),
    make_ops<GitCommit>(),
    make_ops<GitFetch>(),
    make_ops<GitPull>(),
    make_ops<GitPush>(),
    make_ops<GitRevert>(),
    make_ops<GitRevertResult>(),
    make_ops<GitGenerateCommitMessageAgent>(),
    make_ops<GitGenerateCommitMessageAccepted>(),
    make_ops<GitAnalyzeDiff>(),
    make_ops<GitStageResult>(),
    make_ops<GitUnstageResult>(),
    make_ops<GitDiscardResult>(),
    make_ops<GitCommitResult>(),
    make_ops<GitFetchResult>(),
    make_ops<GitPullResult>(),
    make_ops<GitPushResult>(),
    make_ops<GitGenerateCommitMessageResult>(),
    make_ops<GitAnalyzeDiffResult>(),
    make_ops<GitStashList>(),
    make_ops<GitStashListResult>(),
    make_ops<GitStashPush>(),
    make_ops<GitStashApply>(),
    make_ops<GitStashPop>(),
    make_ops<GitStashDrop>(),
    make_ops<GitStashResult>(),
};

}  // namespace quarn::core::protocol::detail
