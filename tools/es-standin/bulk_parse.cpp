/*
 * Splits a _bulk body into lines and pairs each action line with the source line after it.
 * ActionReader follows the JSON events of an action line as a small state machine and keeps the
 * metadata as text, which parseBulk then turns into a BulkItem. The first malformed line refuses
 * the whole request, while the checks in validate run over all items at the end and are reported
 * together. Sources stay views into the body, so the body must outlive the returned items.
 */
#include "tools/es-standin/bulk_parse.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tools {

namespace {

// Elasticsearch's limit on a document id.
constexpr size_t kMaxIdBytes = 512;

using json = nlohmann::json;

std::string lineText(size_t line) { return std::to_string(line); }

std::string malformed(size_t line, std::string_view expected, std::string_view found) {
  std::string s = "Malformed action/metadata line [" + lineText(line) + "], expected ";
  s.append(expected).append(" but found [").append(found).append("]");
  return s;
}

// Decodes one action line token by token, as Elasticsearch's parser reads
// it: it stops at the end of the metadata object and ignores what follows.
class ActionReader {
 public:
  ActionReader(std::string_view text, size_t line, EsVersion version)
      : text_(text), line_(line), version_(version) {}

  // The key of the outer object, unchecked here; parseBulk decides which names it serves.
  std::string action;
  // Scalars are kept as text whatever their JSON type, so "_id":7 and "_id":"7" give the same id.
  std::optional<std::string> index, id, opType, pipeline, ifSeqNo, ifPrimaryTerm, requireAlias;
  // Set when the line is refused. The parser also stops early on success, so its own result does
  // not tell the two apart.
  std::optional<BulkError> error;

  // SAX callbacks of nlohmann::json.
  bool null() { return value("VALUE_NULL", std::nullopt); }
  // Spelled as text so that true and "true" look the same to parseBulk's comparison for
  // require_alias.
  bool boolean(bool v) { return value("VALUE_BOOLEAN", v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return value("VALUE_NUMBER", std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value("VALUE_NUMBER", std::to_string(v)); }
  // Uses the number as it was written in the line rather than a reformatted double.
  bool number_float(json::number_float_t, const std::string& s) { return value("VALUE_NUMBER", s); }
  bool string(std::string& v) { return value("VALUE_STRING", v); }
  // JSON text has no binary values, but the library's SAX interface requires the callback.
  bool binary(json::binary_t&) { return value("VALUE_EMBEDDED_OBJECT", {}); }
  // For {"index":{"_id":"1"}} the first brace leads from outer to action, the key "index" to
  // metaStart and the second brace to meta, where keys and scalars are collected until the closing
  // brace.
  bool start_object(size_t) {
    switch (state_) {
      case State::outer: state_ = State::action; return true;
      case State::metaStart: state_ = State::meta; return true;
      case State::meta:
        // The one field whose value may be an object; its content is passed over by counting
        // depth.
        if (field_ == "dynamic_templates") return skip();
        return fail(malformed(line_, "a simple value for field [" + field_ + "]", "START_OBJECT"));
      case State::skipping: ++depth_; return true;
      case State::action: return fail(malformed(line_, "FIELD_NAME", "START_OBJECT"));
    }
    return false;
  }
  bool end_object() {
    switch (state_) {
      case State::action: return fail(malformed(line_, "FIELD_NAME", "END_OBJECT"));
      // Returning false stops the parser without a call to parse_error, so done_ is what marks
      // this stop as a success.
      case State::meta: done_ = true; return false;  // the rest of the line is not read
      case State::skipping: return leave();
      default: return false;
    }
  }
  bool start_array(size_t) {
    switch (state_) {
      case State::outer: return fail(malformed(line_, "START_OBJECT", "START_ARRAY"));
      case State::metaStart: return fail(malformed(line_, "START_OBJECT or END_OBJECT", "START_ARRAY"));
      case State::meta:
        return fail(malformed(line_, "a simple value for field [" + field_ + "]", "START_ARRAY"));
      case State::skipping: ++depth_; return true;
      // Not reached with JSON input: directly inside an object the parser reports a key or the
      // end.
      case State::action: return false;
    }
    return false;
  }
  bool end_array() { return state_ == State::skipping ? leave() : false; }
  bool key(std::string& k) {
    switch (state_) {
      case State::action: action = k; state_ = State::metaStart; return true;
      case State::meta: field_ = k; return true;
      // field_ is left as it is, since keys inside the skipped object are not metadata.
      case State::skipping: return true;
      default: return false;
    }
  }
  // position counts the bytes read, the offending one included.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    // For the text {x the parser stops at position 2, which gives "[1:2] Unexpected character ('x'
    // (code 120))".
    std::string reason = "[1:" + std::to_string(position) + "] ";
    // At the end of the text the parser counts one byte more than there is, so there is no
    // character to quote.
    if (position == 0 || position > text_.size()) {
      reason += "Unexpected end-of-input";
    } else {
      // Unsigned, so that bytes above 127 are printed as 128 to 255 and not as negative codes.
      unsigned char c = static_cast<unsigned char>(text_[position - 1]);
      reason += "Unexpected character ('" + std::string(1, char(c)) + "' (code " + std::to_string(c) + "))";
    }
    error = BulkError{"x_content_parse_exception", reason};
    return false;
  }

  bool finished() const { return done_; }

 private:
  enum class State { outer, action, metaStart, meta, skipping };

  bool fail(std::string reason) {
    error = BulkError{"illegal_argument_exception", std::move(reason)};
    return false;
  }
  bool skip() {
    state_ = State::skipping;
    // Counts the object just opened. For {"a":[1]} the depth goes 1, 2 at the bracket, 1 after it
    // and 0 at the closing brace, where leave returns to meta.
    depth_ = 1;
    return true;
  }
  bool leave() {
    if (--depth_ == 0) state_ = State::meta;
    return true;
  }

  // A scalar token; no text for JSON null, which is not a value here.
  bool value(std::string_view token, std::optional<std::string_view> text) {
    switch (state_) {
      case State::outer: return fail(malformed(line_, "START_OBJECT", token));
      case State::metaStart: return fail(malformed(line_, "START_OBJECT or END_OBJECT", token));
      case State::skipping: return true;
      case State::action: return false;
      case State::meta: break;
    }
    // Comes before the field names are compared, so null is refused for known and unknown fields
    // alike.
    if (!text) return fail(malformed(line_, "a simple value for field [" + field_ + "]", token));
    if (field_ == "_index") {
      index = std::string(*text);
    } else if (field_ == "_id") {
      id = std::string(*text);
    } else if (field_ == "op_type") {
      opType = std::string(*text);
    } else if (field_ == "pipeline") {
      pipeline = std::string(*text);
    } else if (field_ == "if_seq_no") {
      ifSeqNo = std::string(*text);
    } else if (field_ == "if_primary_term") {
      ifPrimaryTerm = std::string(*text);
    } else if (field_ == "require_alias") {
      requireAlias = std::string(*text);
    } else if (!known(field_)) {
      return fail("Action/metadata line [" + lineText(line_) + "] contains an unknown parameter [" + field_ + "]");
    }
    return true;
  }

  // Parameters Elasticsearch accepts in a metadata object; they change
  // nothing here.
  bool known(std::string_view f) const {
    static constexpr std::string_view kAccepted[] = {
        "routing",  "version", "version_type",  "if_seq_no",           "if_primary_term",
        "pipeline", "_source", "require_alias", "require_data_stream", "retry_on_conflict"};
    for (std::string_view a : kAccepted) {
      if (a == f) return true;
    }
    // _type is accepted when answering as version 7 and is an unknown parameter otherwise.
    return f == "_type" && version_ == EsVersion::v7;
  }

  std::string_view text_;
  size_t line_;
  EsVersion version_;
  State state_ = State::outer;
  // The latest metadata key, which the next scalar belongs to. A repeated key overwrites the
  // earlier value.
  std::string field_;
  int depth_ = 0;
  bool done_ = false;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

BulkRequest refused(std::string type, std::string reason) {
  BulkRequest r;
  r.error = BulkError{std::move(type), std::move(reason)};
  return r;
}

// The whole text must be a number that fits: "5" gives 5, while "5.0", "5x" and an overflowing
// value give none.
std::optional<std::int64_t> integer(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (!text) return std::nullopt;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// The checks Elasticsearch makes on every item before it runs any, all
// reported together.
std::optional<BulkError> validate(const std::vector<BulkItem>& items) {
  std::string failures;
  size_t n = 0;
  // Numbers the failures across all items, as in "1: index is missing;2: index is missing;" for
  // two items without an index.
  auto add = [&](const std::string& what) { failures += std::to_string(++n) + ": " + what + ";"; };
  // An empty body ends up here, as parseBulk lets it past the newline check.
  if (items.empty()) add("no requests added");
  for (const BulkItem& item : items) {
    if (item.index.empty()) add("index is missing");
    // Not exclusive with the checks below: a create with just a sequence number adds two failures.
    if (item.op == BulkOp::create && (item.ifSeqNo || item.ifPrimaryTerm)) {
      add("create operations do not support compare and set. use index instead");
    }
    if (item.ifSeqNo && !item.ifPrimaryTerm) add("ifSeqNo is set, but primary term is [0]");
    if (!item.ifSeqNo && item.ifPrimaryTerm) {
      add("ifSeqNo is unassigned, but primary term is [" + std::to_string(*item.ifPrimaryTerm) + "]");
    }
    // Exactly 512 bytes still pass. Generated ids are not seen here, since they are assigned after
    // parsing.
    if (item.id && item.id->size() > kMaxIdBytes) {
      add("id [" + *item.id + "] is too long, must be no longer than 512 bytes but was: " +
          std::to_string(item.id->size()));
    }
  }
  if (n == 0) return std::nullopt;
  return BulkError{"action_request_validation_exception", "Validation Failed: " + failures};
}

}  // namespace

BulkRequest parseBulk(std::string_view body, std::string_view defaultIndex, EsVersion version) {
  // Besides the refusal itself, this guarantees that the memchr in nextLine finds a newline for
  // every line.
  if (!body.empty() && body.back() != '\n') {
    return refused("illegal_argument_exception", "The bulk request must be terminated by a newline [\\n]");
  }
  BulkRequest out;
  size_t line = 0;
  size_t at = 0;
  // The next line without its "\n", or none at the end of the body.
  auto nextLine = [&]() -> std::optional<std::string_view> {
    if (at >= body.size()) return std::nullopt;
    const char* nl = static_cast<const char*>(std::memchr(body.data() + at, '\n', body.size() - at));
    size_t end = size_t(nl - body.data());
    std::string_view l = body.substr(at, end - at);
    at = end + 1;
    ++line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  while (auto actionLine = nextLine()) {
    // Blank lines are skipped only where an action is expected; directly after an action a blank
    // line is taken as its source.
    if (blank(*actionLine)) continue;
    // Kept because reading the source moves line on, and later errors must still name the action's
    // line.
    const size_t actionAt = line;
    ActionReader reader(*actionLine, actionAt, version);
    // The last argument turns strict mode off, so text after the metadata object is not an error.
    json::sax_parse(actionLine->begin(), actionLine->end(), &reader, json::input_format_t::json, false);
    if (reader.error) return refused(reader.error->type, reader.error->reason);
    if (!reader.finished()) {
      // An action line such as {"create":1} or a lone value.
      return refused("illegal_argument_exception", malformed(actionAt, "START_OBJECT", "END_OBJECT"));
    }
    // Refused before the source is read, so a delete, which has none, does not swallow the next
    // action line.
    if (reader.action == "delete" || reader.action == "update") {
      return refused("illegal_argument_exception",
                     "es-standin serves [create] and [index] actions only, not [" + reader.action + "]");
    }
    auto source = nextLine();
    // If this was the only action, validate then reports that no requests were added.
    if (!source) break;  // an action without its source line is dropped, as Elasticsearch does
    BulkItem item;
    if (reader.action == "create") {
      item.op = BulkOp::create;
    } else if (reader.action == "index") {
      item.op = BulkOp::index;
    } else {
      return refused("illegal_argument_exception",
                     malformed(actionAt, "field [create], [delete], [index] or [update]", reader.action));
    }
    item.opName = item.op == BulkOp::create ? "create" : "index";
    // op_type can turn an index action into a create, but "index" on a create action leaves it a
    // create.
    if (reader.opType) {
      if (*reader.opType == "create") {
        item.op = BulkOp::create;
        item.opName = "create";  // a node answers it as the create it is
      } else if (*reader.opType != "index") {
        return refused("illegal_argument_exception",
                       "opType must be 'create' or 'index', found: [" + *reader.opType + "]");
      }
    }
    // The default applies when _index is absent. One given as an empty string stays empty and
    // fails in validate.
    item.index = reader.index ? std::move(*reader.index) : std::string(defaultIndex);
    item.id = std::move(reader.id);
    item.pipeline = std::move(reader.pipeline);
    item.ifSeqNo = integer(reader.ifSeqNo);
    item.ifPrimaryTerm = integer(reader.ifPrimaryTerm);
    // Text other than "true" means false. Without the field the item stays undecided and
    // answerBulk falls back to the request's parameter.
    if (reader.requireAlias) item.requireAlias = *reader.requireAlias == "true";
    item.source = *source;
    out.items.push_back(std::move(item));
  }
  out.error = validate(out.items);
  // Keeps a result from carrying both an error and items.
  if (out.error) out.items.clear();
  return out;
}

}  // namespace tools
