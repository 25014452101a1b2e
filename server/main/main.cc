#include "platform/log/log.h"
#include "server/config/config.h"

using namespace tallowmarch;

int main() {
  config::Config cfg = config::Load();
  (void)cfg;
  return 0;
}
