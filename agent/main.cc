// tallowmarch-agent: reports the state of the machine it runs on to a Tallowmarch server.
// Configured by environment variables only (see the README); runs until it is killed.
#include <signal.h>

#include "agent/agent.h"
#include "agent/settings.h"
#include "agent/state.h"
#include "platform/log/log.h"

int main() {
  using namespace tallowmarch;
  // A server that goes away mid-request must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  agent::Env env = agent::ProcessEnv();
  auto settings = agent::LoadSettings(env, agent::HostName());
  if (!settings.ok()) TM_FATAL("[agent] réglage invalide: {}", settings.error().message());
  if (auto st = agent::CheckStatePath(settings.value().stateFile); !st.ok()) {
    TM_FATAL("[agent] réglage invalide: AGENT_STATE_FILE: {}", st.error().message());
  }

  const agent::Settings& s = settings.value();
  agent::Sources sources;
  sources.procDir = s.root + "/proc";
  sources.sysDir = s.root + "/sys";
  sources.mount = s.root + s.mount;
  sources.smartDevice = s.smartDevice;
  agent::HostSources host;
  host.root = s.root;
  host.disks = {s.diskInclude, s.diskExclude};
  host.interfaceInclude = s.interfaceInclude;
  agent::Agent a(std::move(settings).value(), std::move(sources), std::move(host));
  a.Run();
}
