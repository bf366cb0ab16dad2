// The record's life between runs: what a start and /disconnect make of a
// record an earlier run (or an older program) left, deciding from what is in
// force rather than from the record's life alone.
#include "proxy/proxy_record.h"

#include <optional>

#include "proxy/proxy.h"
#include "proxy/proxy_in_force.h"

namespace {

bool isASwitch(Life life) { return life == Life::Switching || life == Life::On || life == Life::Restoring; }

// A record saved from another settings folder of this user's (the roaming
// folder moved, or the file and its copy gone) is this user's switch when
// its proxy is in force: it is taken, so the user's values come back.
void takeStrayRecord(Settings& settings) {
  const std::optional<Config>& stray = settings.strayRecord();
  if (!stray) return;
  if (isASwitch(stray->State) && ourProxyInForce(*stray)) {
    settings.takeStrayRecord();
  } else {
    settings.dropStrayRecord();
  }
}

// A switch on record that names no address, as an older program kept it:
// the manual proxy in force at the first start that finds it is that
// program's own. Without one in force, nothing is.
void takeOlderProgramsAddress(Settings& settings) {
  const std::optional<std::string> server = manualServerInForce();
  if (!server) return;
  const std::optional<std::string> address = singleAddressOf(*server);
  if (!address) return;
  Config next = settings.record();
  next.OurServer = *address;
  settings.saveAfterChange(next);
}

// Whether the manual proxy in force is the one in force when the record was
// lost; a lost record that named none takes the one in force now.
bool lostProxyStillInForce(Settings& settings, const std::string& server) {
  const Config& record = settings.record();
  if (record.OurServer.empty()) {
    Config next = record;
    next.OurServer = singleAddressOf(server).value_or(server);
    settings.saveAfterChange(next);
    return true;
  }
  return server == record.OurServer || namesAddress(server, record.OurServer);
}

// With the record lost, the manual proxy in force may be the location's:
// nothing says what the user's own was. The record stays lost, naming that
// proxy, until a proxy other than it is in force: then it is the user's own
// and the record is forgotten.
Found settleLost(Settings& settings) {
  const Config record = settings.record();
  const std::optional<std::string> server = manualServerInForce();
  if (record.State != Life::Lost) {
    if (!server) return Found::NothingDue;
    Config lost = forgotten(record);
    lost.State = Life::Lost;
    lost.OurServer = singleAddressOf(*server).value_or(*server);
    settings.saveAfterChange(lost);
    return Found::ValuesLost;
  }
  if (server && lostProxyStillInForce(settings, *server)) return Found::ValuesLost;
  settings.saveAfterChange(forgotten(record));
  return Found::NothingDue;
}

}  // namespace

Config forgotten(Config record) {
  record.HasPrev = false;
  record.Connected.clear();
  record.PrevValues.clear();
  record.PrevConnections.clear();
  record.OurServer.clear();
  record.FormerServer.clear();
  record.Since = 0;
  record.State = Life::Nothing;
  return record;
}

bool lostRecordLetGo(Settings& settings) {
  if (settings.record().State != Life::Lost) return false;
  const std::optional<std::string> server = manualServerInForce();
  if (server && lostProxyStillInForce(settings, *server)) return false;
  settings.saveAfterChange(forgotten(settings.record()));
  return true;
}

Found settleRecord(Settings& settings) {
  takeStrayRecord(settings);
  if (settings.record().State == Life::Lost || settings.recordLost()) return settleLost(settings);
  const Life life = settings.record().State;
  if (!isASwitch(life)) return Found::NothingDue;
  if (settings.record().OurServer.empty()) takeOlderProgramsAddress(settings);
  const Config record = settings.record();
  if (life != Life::Restoring && ourProxyInForce(record)) {
    // A record of a life this program doesn't keep once connected (a switch
    // an older program cut short, or a newer program's) says On from now.
    if (life == Life::Switching) {
      Config on = record;
      on.State = Life::On;
      settings.saveAfterChange(on);
    }
    return Found::Connected;
  }
  // Someone else has the proxy, or the user asked to disconnect: the restore
  // is finished, whatever is in force.
  SwitchResult result = letGo(settings);
  if (result.error) return life == Life::Restoring ? Found::NothingDue : Found::Connected;
  return result.refusal == Refusal::ChangedSinceSwitch ? Found::LetGo : Found::NothingDue;
}
