// A set of stub mappings as requests are matched against it: immutable, in insertion order,
// with an index by method and exact path (the patterns and the stubs of any method after it),
// so that a request tries the few stubs that can match it rather than all. A change of the set
// is a new table, made from the old one with one more or one less; the states of the scenarios
// carry over to it. A table sits in the headless server's configuration through its resolver,
// so that a request sees one table whole, and matching takes no lock shared by all requests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "headless/quolenreplyplan.h"
#include "headless/quolenstub.h"

namespace quolen {

// The state of one scenario, shared by every table that has stubs in it. A state change is
// checked and made under the scenario's own lock, so of two requests that both find the state
// a stub requires, only one moves it on.
class TStubScenario {
 public:
  explicit TStubScenario(std::string name) : FName(std::move(name)) {}
  static constexpr const char* Started = "Started";
  const std::string& Name() const { return FName; }
  std::string State() const;
  void SetState(std::string state);
  // Moves the state from required (any state when none) to next; false when the state is no
  // longer required.
  bool Step(const std::optional<std::string>& required, const std::string& next);

 private:
  const std::string FName;
  mutable std::mutex FLock;
  std::string FState = Started;
};

struct TStubScenarioInfo {
  std::string Name;
  std::string State;
  // Every state a stub of it requires or moves to, in the order first named (Started only when
  // a stub names it).
  std::vector<std::string> PossibleStates;
  std::vector<TStubMappingPtr> Mappings;  // in insertion order
};

class TStubTable {
 public:
  using TMappings = std::vector<TStubMappingPtr>;

  // The table of mappings, the first the oldest. Scenarios that previous also has keep their
  // state; the others start at Started. previous may be null.
  static std::shared_ptr<const TStubTable> Make(TMappings mappings,
                                                const TStubTable* previous = nullptr);
  // This table with one more mapping, the newest.
  std::shared_ptr<const TStubTable> With(TStubMappingPtr mapping) const;
  // This table with the mapping of that id in place of the old one (its place in the order
  // kept), or without it; nothing when no mapping has the id.
  std::shared_ptr<const TStubTable> Replacing(const std::string& id,
                                              TStubMappingPtr mapping) const;
  std::shared_ptr<const TStubTable> Without(const std::string& id) const;

  // In insertion order, the oldest first.
  const TMappings& Mappings() const { return FMappings; }
  // In the order requests see them: priority (1 first), then the newest first.
  TMappings Ranked() const;
  TStubMappingPtr Find(const std::string& id) const;
  bool Empty() const { return FMappings.empty(); }

  // The stub that answers the request: the first by rank whose request part matches and whose
  // scenario is in the state it requires; its scenario step is taken. Null when none matches.
  TStubMappingPtr Serve(const TStubRequest& request) const;
  // The same without the step (what would answer now).
  TStubMappingPtr Match(const TStubRequest& request) const;

  // The scenario a mapping takes part in (null for none), and the scenarios by name.
  std::shared_ptr<TStubScenario> ScenarioOf(const TStubMapping& mapping) const;
  std::shared_ptr<TStubScenario> Scenario(const std::string& name) const;
  std::vector<TStubScenarioInfo> Scenarios() const;
  // Every scenario back to Started.
  void ResetScenarios() const;

 private:
  TStubTable() = default;
  void Build(const TStubTable* previous);
  // The states of the scenarios a pass over the candidates has read: each is read once, so
  // that one pass sees one state of it even while another request moves it on.
  using TStateSnapshot = std::vector<std::pair<const TStubScenario*, std::string>>;
  bool Eligible(std::uint32_t index, const TStubRequest& request, TStateSnapshot& states) const;
  // The candidates for the request by rank: those of the index for its method and path, and
  // those the index cannot hold.
  template <class TVisit>
  void ForEachCandidate(const TStubRequest& request, TVisit&& visit) const;

  TMappings FMappings;
  std::vector<std::uint32_t> FRanked;  // indexes into FMappings by rank
  std::vector<std::uint32_t> FRankOf;  // per mapping its place in FRanked
  // "METHOD path" -> the mappings for it by rank; ANY and the patterns in FOthers, by rank.
  std::unordered_map<std::string, std::vector<std::uint32_t>> FIndex;
  std::vector<std::uint32_t> FOthers;
  std::vector<std::shared_ptr<TStubScenario>> FScenarioOf;  // per mapping, null for none
  std::unordered_map<std::string, std::shared_ptr<TStubScenario>> FScenarios;
};

// What the headless server does with a table of stubs.
struct TStubServing {
  // Unmatched requests get the 404 and its report; otherwise the options' reply (the reply
  // text given on the command line) serves them.
  bool ReportUnmatched = true;
  // Where bodyFileName is read from ("" without files: such a body gets a 500).
  std::string FilesDirectory;
};

// The resolver of a table: a request that a stub matches gets the stub's response (status,
// reason, headers, body, delay, dribble, its fault or else the options'), with Matched-Stub-Id
// and Matched-Stub-Name; an unmatched one the 404 with the near-miss report, or the options'
// reply. The plan names the stub for the journal.
class TStubResolver : public TReplyResolver {
 public:
  TStubResolver(std::shared_ptr<const TStubTable> table, TStubServing serving)
      : FTable(std::move(table)), FServing(std::move(serving)) {}
  const std::shared_ptr<const TStubTable>& Table() const { return FTable; }
  const TStubServing& Serving() const { return FServing; }
  void Resolve(const THeadlessConfig& config, const TReplyRequest& request,
               TReplyPlan& plan) const override;

 private:
  const std::shared_ptr<const TStubTable> FTable;
  const TStubServing FServing;
};

// The body of the 404 of a table without stubs.
inline constexpr const char* NoStubsText =
    "No response could be served as there are no stub mappings in this WireMock instance.";

}  // namespace quolen
