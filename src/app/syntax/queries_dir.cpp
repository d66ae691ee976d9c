// The development query root lives apart from the query code: its path differs in every checkout, and
// only this small file is compiled again for another one.
#include "app/syntax/queries.hpp"

namespace quarn::app::syntax {

std::filesystem::path queries_base_dir() {
    return QUARN_QUERIES_DIR;
}

}  // namespace quarn::app::syntax
