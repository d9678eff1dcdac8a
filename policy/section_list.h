// The section list of the parsed policy: the order in which the 24 section
// objects are created, beside the seeding order of PolicyConfig. The state's
// section map itself, its reset and its snapshots are members of
// PolicyConfig::PolicyState (section_list.cc).
//
// Thread-safety: the list is a constant built on first use.
#pragma once

#include <string>
#include <vector>

namespace SectionList {

// The 24 section names in the order CreateSections creates their objects.
// Seam only tests and the policy fuzzer drive (the program creates the
// sections from the same table).
const std::vector<std::string>& CreationOrder();

}  // namespace SectionList
