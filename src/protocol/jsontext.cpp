#include "protocol/jsontext.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace cvagent::protocol {

namespace jsontext_detail {
namespace {

// A failure of this kind, when the library's message is not in the form read below.
std::string reasonOfKind(int id) {
  return id >= 101 && id <= 104 ? "syntax error" : "malformed JSON";
}

}  // namespace

// The framing the library puts around the reason is known from the error's id, and the
// token it quotes is the one handed to parse_error: both are taken off exactly. A message in
// any other form gives only the kind of failure, so no input ever shows.
std::string ReasonOf(const std::string& lastToken, const nlohmann::json::exception& ex) {
  // Number overflow names the number it read.
  if (ex.id == 406) return "number out of range";
  if (dynamic_cast<const nlohmann::json::parse_error*>(&ex) == nullptr) {
    return reasonOfKind(ex.id);
  }
  std::string_view text = ex.what();
  const std::string head = fmt::format("[json.exception.parse_error.{}] parse error", ex.id);
  if (text.substr(0, head.size()) != head) return reasonOfKind(ex.id);
  text.remove_prefix(head.size());
  // " at line N, column M" (or " at byte N") before the reason.
  const size_t colon = text.find(": ");
  if (colon == std::string_view::npos) return reasonOfKind(ex.id);
  const std::string_view where = text.substr(0, colon);
  if (where.find_first_not_of(" atlinebycolumn,0123456789") != std::string_view::npos) {
    return reasonOfKind(ex.id);
  }
  std::string reason(text.substr(colon + 2));
  // "...; last read: '<token>'[; expected ...]": the token and all after it go.
  if (auto at = reason.find("; last read: '" + lastToken + "'"); at != std::string::npos) {
    reason.resize(at);
  }
  if (reason.find("; last read: ") != std::string::npos) return reasonOfKind(ex.id);
  return reason;
}

}  // namespace jsontext_detail

namespace {

// The error report of a SAX parse: the offset and the library's constant reason, without
// the token it quotes.
struct ParseErrorRecord {
  void record(std::size_t position, const std::string& lastToken,
              const nlohmann::json::exception& ex) {
    failed = true;
    const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&ex);
    offset = pe != nullptr ? pe->byte : position;
    reason = jsontext_detail::ReasonOf(lastToken, ex);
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

// Builds the whole tree through the library's public event interface.
template <class J>
class DomBuilder : public nlohmann::json_sax<J>, public ParseErrorRecord {
 public:
  using Sax = nlohmann::json_sax<J>;
  explicit DomBuilder(J& root) : root_(root) {}

  bool null() override { return value(J(nullptr)); }
  bool boolean(bool b) override { return value(J(b)); }
  bool number_integer(typename Sax::number_integer_t n) override { return value(J(n)); }
  bool number_unsigned(typename Sax::number_unsigned_t n) override { return value(J(n)); }
  bool number_float(typename Sax::number_float_t n, const typename Sax::string_t&) override {
    return value(J(n));
  }
  bool string(typename Sax::string_t& s) override { return value(J(std::move(s))); }
  bool binary(typename Sax::binary_t& b) override { return value(J::binary(std::move(b))); }
  bool start_object(std::size_t) override { return open(J::object()); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(typename Sax::string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::json::exception& ex) override {
    record(position, lastToken, ex);
    return false;
  }

 private:
  J* place(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key keeps the last value, in the place of the first.
    return &(parent[key_] = std::move(v));
  }
  bool value(J v) {
    place(std::move(v));
    return true;
  }
  bool open(J v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> stack_;
  std::string key_;
};

// Builds the tree a shape asks for (see ParseShapedJsonText).
class ShapedBuilder : public nlohmann::json_sax<nlohmann::json>, public ParseErrorRecord {
 public:
  using json = nlohmann::json;
  ShapedBuilder(json& root, const JsonShape& shape, size_t budget)
      : root_(root), top_(&shape), budget_(budget) {}

  bool null() override { return dropped() || value(json()); }
  bool boolean(bool b) override { return dropped() || value(json(b)); }
  bool number_integer(json::number_integer_t n) override { return dropped() || value(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) override {
    return dropped() || value(json(n));
  }
  bool number_float(json::number_float_t n, const std::string&) override {
    return dropped() || value(json(n));
  }
  bool string(json::string_t& s) override {
    if (dropped()) return true;
    // Held by the tree, then copied into the record.
    const size_t text = heapText(s.size());
    return value(json(std::move(s)), kStringBytes + 2 * text);
  }
  bool binary(json::binary_t&) override { return dropped() || value(json()); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::json::exception& ex) override {
    record(position, lastToken, ex);
    return false;
  }
  bool key(json::string_t& k) override {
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
  DomBuilder<J> sax(root);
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
