#pragma once
// Compact binary frames: the wire form of the messages that carry bulk data (terminal output and
// input, raw history, listings, search results, git lists, diffs, file contents, conversation
// messages, dictated audio). A frame is a four-byte ASCII magic naming the kind, the 16 bytes of the
// session id, and the fields in a fixed order (binary_frame_io.hpp has the value encodings); raw byte
// payloads come last, unescaped. "VTV2" (TranscribeAudio) has no session id.
//
// Every other message, and any message the encoder declines, travels as JSON text. The reader takes
// bytes that start with no known magic as JSON text, so a peer may put JSON in a binary message.
//
// Frames longer than 61440 bytes are cut into "VTX1" chunks on the wire (chunk.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/binary_frame_io.hpp"
#include "core/protocol/message.hpp"

namespace quarn::core::protocol {

namespace binary_magic {
inline constexpr std::string_view kOutput = "VTO1";
inline constexpr std::string_view kInput = "VTI1";
inline constexpr std::string_view kHistoryRawChunk = "VTH1";
inline constexpr std::string_view kHistorySnapshot = "VTG1";
inline constexpr std::string_view kPathContentList = "VTP1";
inline constexpr std::string_view kFindFilesResult = "VTN1";
inline constexpr std::string_view kSearchPathNamesResult = "VTY1";
inline constexpr std::string_view kGitChangedFilesList = "VTC2";
inline constexpr std::string_view kGitChangedFilesListV1 = "VTC1";  // older form, read only
inline constexpr std::string_view kGitLogList = "VTL1";
inline constexpr std::string_view kGitDiffResult = "VTD1";
inline constexpr std::string_view kGitStage = "VTS1";
inline constexpr std::string_view kGitUnstage = "VTU1";
inline constexpr std::string_view kGitDiscard = "VTQ1";
inline constexpr std::string_view kGitAnalyzeDiffResult = "VTA3";
inline constexpr std::string_view kGitBranchesResult = "VTB1";
inline constexpr std::string_view kGitRebaseStartResult = "VTR3";
inline constexpr std::string_view kGitRebaseConflictContentResult = "VTR1";
inline constexpr std::string_view kGitRebaseResolve = "VTR2";
inline constexpr std::string_view kGitRebaseAiResolve = "VTR4";
inline constexpr std::string_view kGitRebaseAiResolveResult = "VTR5";
inline constexpr std::string_view kFileContent = "VTF1";
inline constexpr std::string_view kSaveFile = "VTF2";
inline constexpr std::string_view kAiConversationMessages = "VTA1";
inline constexpr std::string_view kAiConversationMessagesUpdate = "VTA2";
inline constexpr std::string_view kTranscribeAudio = "VTV2";
}  // namespace binary_magic

// The frame of a message, or nothing when its kind has no binary form or the encoder declines it: a
// count, length or other u32 field that does not fit, a text field that is not valid UTF-8, a
// FileContent or GitAnalyzeDiffResult that carries an error, a TranscribeAudio whose context cannot
// be written as JSON. The caller then sends the JSON text form.
std::optional<FrameBytes> to_binary_frame(const Message& message);

// Reads one complete frame (after chunk reassembly). Bytes that start with no known magic are read
// as the JSON text form of a message. Bytes after the last field are ignored, except in "VTB1".
expected<Message, BinaryFrameError> from_transport_binary(FrameView frame);

// "VTS1", "VTU1" and "VTQ1" differ only in their magic.
std::optional<FrameBytes> git_path_op_binary_frame(std::string_view magic, const SessionId& session_id,
                                                   const std::vector<std::string>& paths,
                                                   const std::optional<std::string>& repo_root);

}  // namespace quarn::core::protocol
