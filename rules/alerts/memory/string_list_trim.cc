#include "rules/alerts/memory/string_list_trim.h"

#include <string>
#include <utility>
#include <vector>

#include "document/values/quorvel_map.h"

namespace Alerts {

StringListCut CutStringList(const std::vector<size_t>& lengths, uint64_t total) {
  const size_t n = lengths.size();
  if (n == 0) return {};
  // [i, j) is the removed middle; both ends move out one string per round.
  // The round stops when neither end can move any more, which a total
  // larger than the strings' own lengths would otherwise never reach.
  size_t i = n / 2;
  size_t j = n / 2;
  const auto take = [&total](size_t length) { total = length < total ? total - length : 0; };
  while (total > kStringListLimit && (i > 0 || j < n - 1)) {
    if (i > 0) {
      --i;
      take(lengths[i]);
    }
    if (j < n - 1) {
      take(lengths[j]);
      ++j;
    }
  }
  return {i, j};
}

NimboStatus TrimStringList(Quorvel::QuorvelMap& map, uint64_t total) {
  std::vector<std::string> strings;
  TK_RETURN_IF_ERROR(map.GetStringList("strings", strings));
  std::vector<size_t> lengths;
  lengths.reserve(strings.size());
  for (const std::string& s : strings) lengths.push_back(s.size());
  const StringListCut cut = CutStringList(lengths, total);
  if (cut.from == cut.to) return kStatusSuccess;
  strings.erase(strings.begin() + static_cast<std::ptrdiff_t>(cut.from),
                strings.begin() + static_cast<std::ptrdiff_t>(cut.to));
  TK_RETURN_IF_ERROR(map.Remove("strings"));
  for (std::string& s : strings) TK_RETURN_IF_ERROR(map.AppendStringMoved("strings", std::move(s)));
  return kStatusSuccess;
}

}  // namespace Alerts
