/*
 * Picks the stub that answers a request and writes its response into the reply plan. A table is
 * built once by Build and not altered afterwards: Build ranks the mappings, files them under
 * method and path, and ties each to its scenario. A lookup walks the candidates by rank and stops
 * at the first eligible one. Serve also moves that stub's scenario on, while Match only looks.
 * Scenario objects are the one mutable part and are shared between successive tables, so a state
 * change made through one table shows in the others that hold the scenario.
 */
#include "headless/quolenstubtable.h"

#include <algorithm>
#include <numeric>

#include "headless/quolenstubnearmiss.h"
#include "protocols/IdText.h"

namespace quolen {

// ---------------------------------------------------------------------------------------------
// Scenarios

std::string TStubScenario::State() const {
  // The copy returned may be out of date as soon as the lock is released, so a decision that
  // depends on the state has to go through Step.
  std::lock_guard lock(FLock);
  return FState;
}

// Overwrites whatever state is there, unlike Step, which tests it first.
void TStubScenario::SetState(std::string state) {
  std::lock_guard lock(FLock);
  FState = std::move(state);
}

// Test and change happen under one lock. If two requests both call Step("Started", "Two"), the
// first returns true and the second finds "Two", returns false and changes nothing. Without a
// required state the step cannot fail.
bool TStubScenario::Step(const std::optional<std::string>& required, const std::string& next) {
  std::lock_guard lock(FLock);
  if (required && FState != *required) return false;
  FState = next;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The table

std::shared_ptr<const TStubTable> TStubTable::Make(TMappings mappings, const TStubTable* previous) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  std::shared_ptr<TStubTable> table(new TStubTable());
  table->FMappings = std::move(mappings);
  // Build reads FMappings and dereferences each entry, so the mappings must be in place first and
  // none may be null.
  table->Build(previous);
  return table;
}

// Only the pointers are copied; the stubs themselves are shared with this table, which stays as it
// is for requests still using it. Passing this as previous is what keeps the scenario states.
std::shared_ptr<const TStubTable> TStubTable::With(TStubMappingPtr mapping) const {
  TMappings mappings = FMappings;
  mappings.push_back(std::move(mapping));
  return Make(std::move(mappings), this);
}

// Should several mappings share the id, only the oldest is replaced. The newcomer takes over its
// index, and so its standing among stubs of equal priority.
std::shared_ptr<const TStubTable> TStubTable::Replacing(const std::string& id,
                                                        TStubMappingPtr mapping) const {
  TMappings mappings = FMappings;
  const auto found = std::find_if(mappings.begin(), mappings.end(),
                                  [&](const TStubMappingPtr& each) { return each->Id() == id; });
  if (found == mappings.end()) return nullptr;
  *found = std::move(mapping);
  return Make(std::move(mappings), this);
}

// Like Replacing, acts on the oldest mapping with the id. When the last stub of a scenario goes,
// the new table no longer knows that scenario, so a stub added to it later starts again at
// Started.
std::shared_ptr<const TStubTable> TStubTable::Without(const std::string& id) const {
  TMappings mappings = FMappings;
  const auto found = std::find_if(mappings.begin(), mappings.end(),
                                  [&](const TStubMappingPtr& each) { return each->Id() == id; });
  if (found == mappings.end()) return nullptr;
  mappings.erase(found);
  return Make(std::move(mappings), this);
}

void TStubTable::Build(const TStubTable* previous) {
  const auto count = static_cast<std::uint32_t>(FMappings.size());
  FRanked.resize(count);
  // An index is also an age, a higher one being newer. Priorities 5, 1, 5 for indexes 0, 1, 2 give
  // FRanked 1, 2, 0 and FRankOf 2, 0, 1. Indexes are distinct, so the comparison has no ties and
  // an unstable sort still gives one fixed order.
  std::iota(FRanked.begin(), FRanked.end(), 0u);
  // Priority first (1 is high), then the newest first.
  std::sort(FRanked.begin(), FRanked.end(), [&](std::uint32_t a, std::uint32_t b) {
    const long long pa = FMappings[a]->Priority();
    const long long pb = FMappings[b]->Priority();
    return pa != pb ? pa < pb : a > b;
  });
  FRankOf.resize(count);
  for (std::uint32_t rank = 0; rank < count; ++rank) FRankOf[FRanked[rank]] = rank;
  // Going through the mappings by rank leaves each list in FIndex and FOthers sorted by rank,
  // which the merge in ForEachCandidate depends on.
  for (const std::uint32_t index : FRanked) {
    const TStubRequestPattern& pattern = FMappings[index]->Request();
    if (!pattern.Indexable()) {
      FOthers.push_back(index);
      continue;
    }
    const std::string path = pattern.IndexPath();
    // Filed under both methods, since a request looks up just the one key made from its own
    // method.
    if (pattern.Method == "GET_OR_HEAD") {
      FIndex["GET " + path].push_back(index);
      FIndex["HEAD " + path].push_back(index);
    } else {
      FIndex[pattern.Method + " " + path].push_back(index);
    }
  }
  FScenarioOf.resize(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::string& name = FMappings[index]->ScenarioName();
    if (name.empty()) continue;
    std::shared_ptr<TStubScenario>& scenario = FScenarios[name];
    // Takes the very object of the previous table, not a copy of its state, so requests on the old
    // and the new table step the same scenario.
    if (!scenario && previous != nullptr) scenario = previous->Scenario(name);
    if (!scenario) scenario = std::make_shared<TStubScenario>(name);
    FScenarioOf[index] = scenario;
  }
}

TStubTable::TMappings TStubTable::Ranked() const {
  TMappings ranked;
  ranked.reserve(FRanked.size());
  for (const std::uint32_t index : FRanked) ranked.push_back(FMappings[index]);
  return ranked;
}

TStubMappingPtr TStubTable::Find(const std::string& id) const {
  for (const TStubMappingPtr& mapping : FMappings)
    if (mapping->Id() == id) return mapping;
  return nullptr;
}

std::shared_ptr<TStubScenario> TStubTable::ScenarioOf(const TStubMapping& mapping) const {
  // A scenario is one per name in a table.
  return mapping.ScenarioName().empty() ? nullptr : Scenario(mapping.ScenarioName());
}

// Null for an unknown name; Build relies on that to tell a scenario to carry over from one to
// create.
std::shared_ptr<TStubScenario> TStubTable::Scenario(const std::string& name) const {
  const auto found = FScenarios.find(name);
  return found == FScenarios.end() ? nullptr : found->second;
}

// Calls visit with mapping indexes, best rank first, until it returns true or both lists run out.
// With exact at ranks 0 and 3 and FOthers at rank 1, the visits go 0, 1, 3.
template <class TVisit>
void TStubTable::ForEachCandidate(const TStubRequest& request, TVisit&& visit) const {
  static const std::vector<std::uint32_t> kNone;
  const auto found = FIndex.find(request.Method + " " + request.Path);
  const std::vector<std::uint32_t>& exact = found == FIndex.end() ? kNone : found->second;
  // Both lists are by rank: merged, the first eligible one is the best.
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < exact.size() || b < FOthers.size()) {
    const bool fromExact =
        b >= FOthers.size() || (a < exact.size() && FRankOf[exact[a]] < FRankOf[FOthers[b]]);
    const std::uint32_t index = fromExact ? exact[a++] : FOthers[b++];
    if (visit(index)) return;
  }
}

// The state is compared before the request pattern. Each scenario is read once per pass: otherwise
// a stub requiring "Two" could be refused while the state is Started, another request could then
// step it to "Two", and a lower stub requiring Started would be refused too, leaving no match
// although one existed at either moment.
bool TStubTable::Eligible(std::uint32_t index, const TStubRequest& request,
                          TStateSnapshot& states) const {
  const TStubMapping& mapping = *FMappings[index];
  const std::shared_ptr<TStubScenario>& scenario = FScenarioOf[index];
  if (scenario && mapping.RequiredScenarioState()) {
    auto seen = std::find_if(states.begin(), states.end(),
                             [&](const auto& each) { return each.first == scenario.get(); });
    if (seen == states.end()) {
      // The raw pointer serves as a key and stays valid because the table keeps its scenarios
      // alive.
      states.emplace_back(scenario.get(), scenario->State());
      seen = states.end() - 1;
    }
    if (seen->second != *mapping.RequiredScenarioState()) return false;
  }
  return mapping.Request().Matches(request);
}

TStubMappingPtr TStubTable::Match(const TStubRequest& request) const {
  TStubMappingPtr best;
  TStateSnapshot states;
  ForEachCandidate(request, [&](std::uint32_t index) {
    if (!Eligible(index, request, states)) return false;
    best = FMappings[index];
    return true;
  });
  return best;
}

TStubMappingPtr TStubTable::Serve(const TStubRequest& request) const {
  // A step another request took meanwhile makes the choice stale: it is made again. Each retry
  // follows a state change, so a request cannot go round for long.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::optional<std::uint32_t> chosen;
    // Must be fresh for each attempt, or a retry would see the same old state and choose the same
    // stub again.
    TStateSnapshot states;
    ForEachCandidate(request, [&](std::uint32_t index) {
      if (!Eligible(index, request, states)) return false;
      chosen = index;
      return true;
    });
    if (!chosen) return nullptr;
    const TStubMappingPtr& mapping = FMappings[*chosen];
    const std::shared_ptr<TStubScenario>& scenario = FScenarioOf[*chosen];
    // Without a new state there is nothing to step, so the choice made from the snapshot stands.
    if (!scenario || !mapping->NewScenarioState()) return mapping;
    if (scenario->Step(mapping->RequiredScenarioState(), *mapping->NewScenarioState()))
      return mapping;
  }
  // Reached only when every attempt lost its step to another request; the caller then treats the
  // request as unmatched.
  return nullptr;
}

// Scenarios come in the order of their oldest stub. Each state is read once, when its scenario is
// first met, so the list is not one snapshot across scenarios.
std::vector<TStubScenarioInfo> TStubTable::Scenarios() const {
  std::vector<TStubScenarioInfo> infos;
  for (std::size_t index = 0; index < FMappings.size(); ++index) {
    const std::shared_ptr<TStubScenario>& scenario = FScenarioOf[index];
    if (!scenario) continue;
    auto info = std::find_if(infos.begin(), infos.end(), [&](const TStubScenarioInfo& each) {
      return each.Name == scenario->Name();
    });
    if (info == infos.end()) {
      infos.push_back({scenario->Name(), scenario->State(), {}, {}});
      // push_back may have moved the elements, so the iterator is taken anew.
      info = infos.end() - 1;
    }
    const TStubMapping& mapping = *FMappings[index];
    for (const std::optional<std::string>& state :
         {mapping.RequiredScenarioState(), mapping.NewScenarioState()})
      if (state && std::find(info->PossibleStates.begin(), info->PossibleStates.end(), *state) ==
                       info->PossibleStates.end())
        info->PossibleStates.push_back(*state);
    info->Mappings.push_back(FMappings[index]);
  }
  return infos;
}

// Const because only the shared scenario objects change. Each is reset under its own lock, one
// after the other, so a request running meanwhile can find some reset and others not.
void TStubTable::ResetScenarios() const {
  for (const auto& [name, scenario] : FScenarios) scenario->SetState(TStubScenario::Started);
}

// ---------------------------------------------------------------------------------------------
// The resolver

namespace {

// A header value made safe for a line of its own.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

void TStubResolver::Resolve(const THeadlessConfig&, const TReplyRequest& request,
                            TReplyPlan& plan) const {
  const TStubRequest view = TStubRequest::FromRecord(request.Record);
  plan.StubsConsulted = true;
  // Serve takes the scenario step here, before the reply is sent, so this must run once per
  // request.
  const TStubMappingPtr stub = FTable->Serve(view);
  if (!stub) {
    // Leaves the options' reply in the plan, with only StubsConsulted set.
    if (!FServing.ReportUnmatched) return;
    // Unmatched requests are never delayed; a fault of the options still applies.
    plan.Status = 404;
    plan.Reason.clear();
    // Spelled as the peer spells it, which a content type of the reply's own would not keep.
    plan.ContentType.clear();
    plan.NoContentType = true;
    plan.Headers = {u"Content-Type: text/plain;charset=UTF-8"};
    plan.Body = TReplyBodyKind::Bytes;
    plan.Bytes = FTable->Empty() ? std::string(NoStubsText) : StubUnmatchedReport(*FTable, view);
    plan.DelayMs = 0;
    return;
  }
  const TStubResponse& response = stub->Response();
  plan.Stub = stub;
  plan.Status = response.Status;
  plan.Reason = response.StatusMessage ? FromUtf8(*response.StatusMessage) : IdString();
  plan.Headers.clear();
  for (const auto& [name, values] : response.Headers)
    for (const std::string& value : values) plan.Headers.push_back(FromUtf8(name + ": " + value));
  plan.Headers.push_back(FromUtf8("Matched-Stub-Id: " + stub->Id()));
  if (stub->Name()) plan.Headers.push_back(FromUtf8("Matched-Stub-Name: " + OneLine(*stub->Name())));
  // No Content-Type unless the stub gives one.
  plan.ContentType.clear();
  plan.NoContentType = !response.HasHeader("Content-Type");
  // Clears what the options' reply may have left, so that none of it remains beside the stub's
  // body.
  plan.Text.clear();
  plan.Bytes.clear();
  switch (response.BodyKind) {
    case TStubBodyKind::None:
      plan.Body = TReplyBodyKind::None;
      break;
    case TStubBodyKind::Bytes:
      plan.Body = TReplyBodyKind::Bytes;
      plan.Bytes = response.Body;
      break;
    case TStubBodyKind::File:
      plan.Body = TReplyBodyKind::File;
      plan.File = response.BodyFileName;
      plan.FileBeneath = true;
      plan.FileRoot = FServing.FilesDirectory;
      break;
  }
  // The fixed and the drawn delay add up: 100 fixed and 40 drawn make 140.
  plan.DelayMs = response.FixedDelayMs.value_or(0) + response.Distribution.Draw(plan.Random);
  plan.DribbleChunks = response.DribbleChunks.value_or(0);
  plan.DribbleMs = response.DribbleMs;
  if (response.Fault) plan.Fault = response.Fault;
}

}  // namespace quolen
