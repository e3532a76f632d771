// The readers of the lens rows' request targets: the question of an
// explanation and the item id of a provenance diagram. Kept apart from the
// routes so their decoding rules can be tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::web::detail {

// The raw question: from the first "q=" anywhere in the target (not only after
// the '?', so "faq=1" asks "1") to the next '&'; empty without one.
std::string_view explain_raw_question(std::string_view path);
// '+' becomes a blank; '%' with two characters after it becomes the byte they
// name when they begin a hexadecimal number (after optional white space and
// sign, as strtol reads them), and is copied otherwise; the rest is copied.
std::string decode_explain_question(std::string_view raw);
// The leading decimal digits after the last '/'; nothing when there are none
// or they do not fit 64 bits.
std::optional<std::uint64_t> provenance_item_id(std::string_view path);

}  // namespace velmor::web::detail
