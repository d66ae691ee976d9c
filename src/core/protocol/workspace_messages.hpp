#pragma once
// Workspace listing, watch and search messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server: list the entries of one folder. Answered by PathContentList.
struct ListPathContent {
    static constexpr MessageKind kind = MessageKind::ListPathContent;
    SessionId session_id;
    std::string path;
    bool operator==(const ListPathContent&) const = default;
};
QUARN_DESCRIBE(ListPathContent, (session_id, path))

// client -> server: set the session's whole set of file-system watches. Answered by no answer; watched
// changes arrive as PathContentList, as FileContent and as the git status and diff messages.
struct SetFsWatchers {
    static constexpr MessageKind kind = MessageKind::SetFsWatchers;
    SessionId session_id;
    FsWatchConfig watches;
    bool operator==(const SetFsWatchers&) const = default;
};
QUARN_DESCRIBE(SetFsWatchers, (session_id, watches))

// server -> client: the entries of one folder; also sent unasked when a folder named in the session's watches
// changes.
struct PathContentList {
    static constexpr MessageKind kind = MessageKind::PathContentList;
    SessionId session_id;
    std::string path;
    std::vector<FileListItem> items;
    std::uint64_t listing_generation = 0;
    bool operator==(const PathContentList&) const = default;
};
QUARN_DESCRIBE(PathContentList, (session_id, path, items, listing_generation))
QUARN_JSON_RECORD(PathContentList, json::plain, json::defaulted("listing_generation"))

// client -> server: search the contents of all files under a folder. Answered by one or more FindFilesResult.
struct FindFiles {
    static constexpr MessageKind kind = MessageKind::FindFiles;
    SessionId session_id;
    std::string request_id;
    std::string root_path;
    std::string query;
    std::string include;
    std::string exclude;
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
    std::uint64_t max_results = 10000;
    bool operator==(const FindFiles&) const = default;
};
QUARN_DESCRIBE(FindFiles, (session_id, request_id, root_path, query, include, exclude, case_sensitive,
                           whole_word, use_regex, max_results))
QUARN_JSON_RECORD(FindFiles, json::plain, json::defaulted("request_id"), json::defaulted("root_path"),
                  json::defaulted("include"), json::defaulted("exclude"), json::defaulted("case_sensitive"),
                  json::defaulted("whole_word"), json::defaulted("use_regex"), json::defaulted("max_results"))

// server -> client: one chunk of the answer to a `FindFiles`.
struct FindFilesResult {
    static constexpr MessageKind kind = MessageKind::FindFilesResult;
    SessionId session_id;
    std::string request_id;
    std::string query;
    std::uint32_t chunk_index = 0;
    bool is_final = false;
    std::vector<FileSearchResult> results;
    std::optional<std::string> error;
    bool operator==(const FindFilesResult&) const = default;
};
QUARN_DESCRIBE(FindFilesResult, (session_id, request_id, query, chunk_index, is_final, results, error))
QUARN_JSON_RECORD(FindFilesResult, json::plain, json::defaulted("request_id"), json::defaulted("chunk_index"),
                  json::defaulted("is_final"))

// client -> server: search the path names under a folder. Answered by SearchPathNamesResult.
struct SearchPathNames {
    static constexpr MessageKind kind = MessageKind::SearchPathNames;
    SessionId session_id;
    std::string request_id;
    std::string root_path;
    std::string query;
    std::uint64_t max_results = 1000;
    bool operator==(const SearchPathNames&) const = default;
};
QUARN_DESCRIBE(SearchPathNames, (session_id, request_id, root_path, query, max_results))
QUARN_JSON_RECORD(SearchPathNames, json::plain, json::defaulted("max_results"))

// server -> client: the path names found.
struct SearchPathNamesResult {
    static constexpr MessageKind kind = MessageKind::SearchPathNamesResult;
    SessionId session_id;
    std::string request_id;
    std::string root_path;
    std::string query;
    bool is_final = false;
    std::vector<PathNameMatch> results;
    std::optional<std::string> error;
    bool operator==(const SearchPathNamesResult&) const = default;
};
QUARN_DESCRIBE(SearchPathNamesResult, (session_id, request_id, root_path, query, is_final, results, error))
QUARN_JSON_RECORD(SearchPathNamesResult, json::plain, json::defaulted("is_final"))

}  // namespace quarn::core::protocol
