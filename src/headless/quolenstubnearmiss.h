// How close a request came to the stubs: a distance per stub (0 an exact match, 1 nothing
// alike: a weighted mean over the request's parts, the URL and method weighing most), the
// closest stubs, and the plain-text report an unmatched request gets, the closest stub beside
// the request with the parts that differ marked.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "headless/quolenstubtable.h"

namespace quolen {

struct TStubNearMiss {
  TStubMappingPtr Stub;
  double Distance = 1;
};

// The distance of the request from the pattern; with a scenario state, from a mapping that
// requires requiredState (a different state is one more part that differs).
double StubDistance(const TStubRequestPattern& pattern, const TStubRequest& request,
                    const std::optional<std::string>& requiredState = std::nullopt,
                    const std::string& state = std::string());
// The distance of the request from the mapping as the table holds it (its scenario's state
// counted).
double StubDistance(const TStubTable& table, const TStubMapping& mapping,
                    const TStubRequest& request);

// The count closest stubs of the table, nearest first (ties: by rank).
std::vector<TStubNearMiss> StubNearMisses(const TStubTable& table, const TStubRequest& request,
                                          std::size_t count = 3);

// The two-column report of the request against the mapping ("Closest stub" | "Request"), each
// differing part marked with what differs; state is its scenario's state now.
std::string StubDiffReport(const TStubMapping& mapping, const TStubRequest& request,
                           const std::string& state);
// The 404 body of an unmatched request: the report against the closest stub, or NoStubsText
// for a table without stubs.
std::string StubUnmatchedReport(const TStubTable& table, const TStubRequest& request);

}  // namespace quolen
