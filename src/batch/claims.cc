/*
 * Turns a group's candidates into a list of distinct sources with a collision verdict at the same
 * index. One pass drops repeated directory entries and files each survivor's index under its
 * output name; a second gives a failure to all indices sharing a name. Candidates refer to their
 * directory by index into the group's members, so the path and source helpers need that same
 * member list.
 */
#include "batch/claims.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "job/output_name.h"

namespace tessarin::batch {

std::string path_of(const std::vector<Member>& members,
                    const Candidate& candidate) {
  if (candidate.source != nullptr) return candidate.source->path;
  return job::join_path(members[candidate.member].dir, candidate.name);
}

// A candidate carrying its own source is copied and marked named; otherwise the source is put
// together from its member directory. With below "a/b" and name "x", relative is "a/b/x"; with
// below empty it is just "x".
job::Source source_of(const std::vector<Member>& members,
                      const Candidate& candidate) {
  if (candidate.source != nullptr) {
    job::Source source = *candidate.source;
    source.named = true;
    return source;
  }
  const Member& member = members[candidate.member];
  job::Source source;
  source.path = job::join_path(member.dir, candidate.name);
  source.relative = member.below.empty() ? candidate.name
                                         : member.below + "/" + candidate.name;
  source.size = candidate.size;
  source.named = candidate.named;
  source.root = member.root;
  source.root_device = member.root_device;
  source.root_inode = member.root_inode;
  source.directory = member.below;
  source.name = candidate.name;
  source.device = candidate.device;
  source.inode = candidate.inode;
  source.follow = member.follow;
  return source;
}

namespace {

// The directory an entry lies in, as the file system knows it.
std::pair<std::uint64_t, std::uint64_t> entry_directory(
    const std::vector<Member>& members, const Candidate& candidate) {
  if (candidate.source != nullptr) {
    return {candidate.source->root_device, candidate.source->root_inode};
  }
  const Member& member = members[candidate.member];
  return {member.device, member.inode};
}

// Needs at least two claimants, self among them. For claimants 0, 3 and 5, source 0 is told of 3,
// the others of 0, each with "and 1 more".
text::Failure claimed(const std::vector<Member>& members,
                      const std::vector<Candidate>& sources,
                      const std::vector<std::size_t>& claimants,
                      std::size_t self) {
  std::size_t other = claimants[0] == self ? claimants[1] : claimants[0];
  std::string said = "output name also claimed by {}";
  if (claimants.size() > 2) {
    said += " and " + std::to_string(claimants.size() - 2) + " more";
  }
  return text::Failure::of(text::FailureKind::collision, said,
                           {path_of(members, sources[other])});
}

}  // namespace

Decided decide_claims(Group& group, const std::string& suffix) {
  std::vector<Candidate>& all = group.candidates;
  // Stable, so candidates of equal order keep the sequence they came in.
  std::stable_sort(
      all.begin(), all.end(),
      [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
  Decided decided;
  using Entry = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  std::map<Entry, std::size_t> entries;
  std::map<std::string, std::vector<std::size_t>> claims;
  for (Candidate& candidate : all) {
    auto [device, inode] = entry_directory(group.members, candidate);
    // Keyed by directory and name, not the file's own inode, so two hard links stay two sources.
    // The stored value is the index a fresh candidate is about to get.
    auto [it, fresh] = entries.try_emplace(Entry{device, inode, candidate.name},
                                           decided.sources.size());
    if (!fresh) {
      Candidate& first = decided.sources[it->second];
      first.named = first.named || candidate.named;
      continue;
    }
    // Must precede the move below, which gives away the candidate's name.
    claims[job::output_file_name(candidate.name, suffix)].push_back(
        decided.sources.size());
    decided.sources.push_back(std::move(candidate));
  }
  decided.collisions.resize(decided.sources.size());
  for (const auto& [name, claimants] : claims) {
    if (claimants.size() < 2) continue;
    for (std::size_t i : claimants) {
      decided.collisions[i] =
          claimed(group.members, decided.sources, claimants, i);
    }
  }
  return decided;
}

}  // namespace tessarin::batch
