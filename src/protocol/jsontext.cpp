#include "protocol/jsontext.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace cvagent::protocol {
namespace {

// The library's exception as a reason without any of the text it was reading.
std::string reasonOf(const nlohmann::detail::exception& ex) {
  // Number overflow names the number it read.
  if (ex.id == 406) return "number out of range";
  std::string text = ex.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 5: <reason>"
  if (auto tag = text.find("] "); !text.empty() && text[0] == '[' && tag != std::string::npos) {
    text.erase(0, tag + 2);
  }
  if (text.rfind("parse error", 0) == 0) {
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  // "...; last read: '<the text>'[; expected ...]": everything from here may be answer text.
  if (auto last = text.find("; last read: "); last != std::string::npos) text.resize(last);
  return text;
}

// The error report of a SAX parse: the offset and the library's constant reason, without
// the token it quotes.
struct ParseErrorRecord {
  bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& ex) {
    failed = true;
    offset = position;
    reason = reasonOf(ex);
    return false;
  }
  // The parse's error once it did not succeed.
  Error Describe() const {
    if (!failed) return Error("malformed JSON");
    return Error(fmt::format("{} at byte {}", reason, offset));
  }

  bool failed = false;
  std::size_t offset = 0;
  std::string reason;
};

// The library's tree builder with its error report replaced.
template <class J>
class SafeDomParser : public nlohmann::detail::json_sax_dom_parser<J>, public ParseErrorRecord {
 public:
  explicit SafeDomParser(J& root) : nlohmann::detail::json_sax_dom_parser<J>(root, false) {}
  using ParseErrorRecord::parse_error;
};

// Builds the tree a shape asks for (see ParseShapedJsonText).
class ShapedBuilder : public ParseErrorRecord {
 public:
  using json = nlohmann::json;
  ShapedBuilder(json& root, const JsonShape& shape, size_t budget)
      : root_(root), top_(&shape), budget_(budget) {}

  bool null() { return dropped() || value(json()); }
  bool boolean(bool b) { return dropped() || value(json(b)); }
  bool number_integer(json::number_integer_t n) { return dropped() || value(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return dropped() || value(json(n)); }
  bool number_float(json::number_float_t n, const std::string&) {
    return dropped() || value(json(n));
  }
  bool string(json::string_t& s) {
    if (dropped()) return true;
    // Held by the tree, then copied into the record.
    const size_t text = heapText(s.size());
    return value(json(std::move(s)), kStringBytes + 2 * text);
  }
  bool binary(json::binary_t&) { return dropped() || value(json()); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    const JsonShape* frame = stack_.back().shape;
    if (frame->kind == Kind::kMap) {
      next_ = frame->elem;
    } else {
      auto it = frame->fields.find(k);
      if (it == frame->fields.end()) {
        skipNext_ = true;
        return true;
      }
      next_ = it->second;
    }
    key_ = std::move(k);
    return true;
  }
  bool overBudget = false;

 private:
  using Kind = JsonShape::Kind;
  struct Frame {
    json* value;
    const JsonShape* shape;
  };
  // What the tree and the records take, allocator overhead included, on the high side: a
  // slot of a list (a reallocation briefly holds the old and the doubled buffer), an object
  // member (a map node holding the key), the separate parts of an object, a list and a
  // string, and an entry of a decoded run-id mapping.
  static constexpr size_t kSlotBytes = 48;
  static constexpr size_t kMemberBytes = 96;
  static constexpr size_t kObjectBytes = 64;
  static constexpr size_t kListBytes = 32;
  static constexpr size_t kStringBytes = 48;
  static constexpr size_t kMapEntryBytes = 80;

  // The allocation of a text too long to be held in place.
  static size_t heapText(size_t n) { return n > 15 ? ((n + 1 + 8 + 15) & ~size_t{15}) : 0; }

  const JsonShape* expected() const {
    if (stack_.empty()) return top_;
    const JsonShape* frame = stack_.back().shape;
    return frame->kind == Kind::kList ? frame->elem : next_;
  }
  bool inRecord() const { return !stack_.empty() && stack_.back().shape->kind == Kind::kRecord; }
  // Where the value that comes now is placed: a list slot and the element it becomes in the
  // decoded list (whatever the value: null decodes to a zero element), or an object member,
  // and for a run-id mapping the entry it becomes once decoded. Members of a record live in
  // the decoded record.
  size_t placeBytes() const {
    if (stack_.empty()) return 0;
    const JsonShape* frame = stack_.back().shape;
    if (frame->kind == Kind::kList) return kSlotBytes + frame->elem->bytes;
    const size_t key = heapText(key_.size());
    const size_t entry = frame->kind == Kind::kMap ? kMapEntryBytes + key : 0;
    return kMemberBytes + key + entry;
  }

  bool charge(size_t bytes) {
    used_ += bytes;
    if (used_ <= budget_) return true;
    overBudget = true;
    return false;
  }

  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    return &(parent[key_] = std::move(v));
  }

  // True when the plain value that comes now is not kept.
  bool dropped() {
    if (skip_ > 0) return true;
    if (!skipNext_) return false;
    skipNext_ = false;
    return true;
  }

  bool value(json v, size_t extra = 0) {
    if (v.is_null() && inRecord()) return true;  // null reads as absent
    if (!charge(placeBytes() + extra)) return false;
    place(std::move(v));
    return true;
  }

  bool open(bool isArray) {
    if (skip_ > 0 || skipNext_) {
      skipNext_ = false;
      ++skip_;
      return true;
    }
    const JsonShape* s = expected();
    const bool fits =
        isArray ? s->kind == Kind::kList : s->kind == Kind::kRecord || s->kind == Kind::kMap;
    const size_t record = stack_.empty() ? s->bytes : 0;  // the answer's own record
    if (!charge(placeBytes() + (isArray ? kListBytes : kObjectBytes) + record)) return false;
    json* at = place(isArray ? json::array() : json::object());
    if (fits) {
      stack_.push_back({at, s});
    } else {
      skip_ = 1;  // kept empty: the reader reports its type
    }
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  json& root_;
  const JsonShape* top_;
  size_t budget_;
  size_t used_ = 0;
  std::vector<Frame> stack_;
  const JsonShape* next_ = nullptr;
  std::string key_;
  int skip_ = 0;
  bool skipNext_ = false;
};

template <class J>
Result<J> parse(std::string_view text) {
  std::string cleaned;
  if (!utf8::Valid(text)) {
    cleaned = utf8::Repaired(text);
    text = cleaned;
  }
  J root;
  SafeDomParser<J> sax(root);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    // Every library error goes through parse_error with exceptions off; anything else is
    // reported without its text.
    if (!sax.failed) return Error("malformed JSON");
  }
  if (!ok || sax.failed) return sax.Describe();
  return root;
}

}  // namespace

Result<nlohmann::json> ParseJsonText(std::string_view text) {
  return parse<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> ParseOrderedJsonText(std::string_view text) {
  return parse<nlohmann::ordered_json>(text);
}

Result<nlohmann::json> ParseShapedJsonText(std::string_view text, const JsonShape& shape,
                                           size_t budget) {
  std::string cleaned;
  if (!utf8::Valid(text)) {
    cleaned = utf8::Repaired(text);
    text = cleaned;
    // The cleaned copy takes its share of the allowance.
    budget = budget > cleaned.size() ? budget - cleaned.size() : 0;
  }
  nlohmann::json root;
  ShapedBuilder sax(root, shape, budget);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    if (!sax.failed && !sax.overBudget) return Error("malformed JSON");
  }
  if (sax.overBudget) {
    return Error(fmt::format("answer of {} bytes would take more than {} bytes of memory to read",
                             text.size(), budget));
  }
  if (!ok || sax.failed) return sax.Describe();
  return root;
}

}  // namespace cvagent::protocol
