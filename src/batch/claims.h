// One group's files decided, the same in every shard and at every -j: a
// directory entry named twice for one output (a directory and a file in
// it) is one source, named when either was; sources of two entries whose
// outputs would have one name all fail. Only files whose outputs share a
// directory can claim one name, so a group decides alone.
#pragma once

#include <string>
#include <vector>

#include "batch/source_list.h"
#include "job/source.h"
#include "text/failure.h"

namespace tessarin::batch {

struct Decided {
  std::vector<Candidate> sources;  // in command-line order, then by name
  // Parallel to sources: "output name also claimed by ...", or none.
  std::vector<text::Failure> collisions;
};

Decided decide_claims(Group& group, const std::string& suffix);

// The source a candidate of these members is, as a job takes it.
job::Source source_of(const std::vector<Member>& members,
                      const Candidate& candidate);
// Its path as told.
std::string path_of(const std::vector<Member>& members,
                    const Candidate& candidate);

}  // namespace tessarin::batch
