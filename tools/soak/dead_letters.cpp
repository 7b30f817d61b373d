/*
 * Judges one dead letter by going from its key to the sequence number, from there to the poison
 * message read from Kafka, and last to the headers, stopping at the first mismatch. An empty
 * string means nothing is wrong, and a good message's letter leaves early with that answer. Each
 * later check relies on what an earlier one settled.
 */
#include "tools/soak/dead_letters.h"

#include <charconv>
#include <map>

#include "tools/es-standin/faults.h"

namespace soak {

namespace {

std::string shown(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [k, v] : headers) out += (out.empty() ? "" : ", ") + k + "=" + v;
  return "{" + out + "}";
}

}  // namespace

std::string deadLetterProblem(const Layout& layout, const tools::ReadRecord& letter, const Witness::Record& held) {
  const std::string about = "dead letter with key " + letter.key + ": ";
  const auto seq = readKey(letter.key);
  // Rebuilding the key catches spellings that parse but differ: "k007" reads as 7, whose key is
  // "k7".
  if (!seq || letter.key != messageKey(*seq)) return about + "names no message";
  if (!layout.poison(*seq)) return "";
  const auto message = held.poison.find(*seq);
  if (message == held.poison.end()) return about + "its message was never read from Kafka";
  if (letter.value != message->second.value) return about + "value " + letter.value.substr(0, 200) + " is not its message's";

  const PartitionRef& p = layout.partitionOf(*seq);
  const auto named = letter.headers.find("source.offset");
  const std::string offsetText = named == letter.headers.end() ? "" : named->second;
  int64_t offset = -1;
  const auto [end, ec] = std::from_chars(offsetText.data(), offsetText.data() + offsetText.size(), offset);
  // The same remainder picks partitionOf's entry, so this row is the message's own partition; the
  // range checks below run before it is indexed.
  const std::vector<int64_t>& at = held.seqAt[*seq % layout.partitions.size()];
  if (ec != std::errc() || end != offsetText.data() + offsetText.size() || offset < 0 || size_t(offset) >= at.size() ||
      at[size_t(offset)] != int64_t(*seq)) {
    return about + "source.offset " + offsetText + " does not hold its message";
  }
  const std::string id = std::to_string(p.partition) + "-" + offsetText + "-" + std::to_string(message->second.timestampMs);
  const std::map<std::string, std::string> want = {
      {"source.topic", p.topic},
      {"source.partition", std::to_string(p.partition)},
      {"source.offset", offsetText},
      {"error.status", "400"},
      {"error.type", "mapper_parsing_exception"},
      {"error.reason", tools::mappingFailure("POISON", id).reason},
  };
  // The maps must be equal, so an extra header fails just as a missing or changed one does.
  if (letter.headers != want) return about + "headers " + shown(letter.headers) + ", not " + shown(want);
  return "";
}

}  // namespace soak
