// The HTTP baseline: the server's own HTTP stack (the same runtime with the same threads,
// the same router and connection loop) answering fixed bytes from memory. Pointed at
// bodies captured from the real server, it answers the same bytes the real endpoints do,
// without the database or the JSON encoding, so the ratio of the two request rates is
// what the endpoint costs on top of serving HTTP.
//
//   baseline_http --addr 127.0.0.1:18080 --route /api/agents --type application/json
//                 --file agents.json [--route ... --type ... --file ...]
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench/common.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::bench {
namespace {

// As the server's entry point sets them.
constexpr int kIOThreads = 2;
constexpr int kPoolThreads = 8;

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string addr = args.Get("addr", "127.0.0.1:18080");
  std::vector<std::string> routes = args.GetAll("route");
  std::vector<std::string> types = args.GetAll("type");
  std::vector<std::string> files = args.GetAll("file");
  if (routes.size() != types.size() || routes.size() != files.size()) {
    Die("every --route needs one --type and one --file");
  }

  auto* mux = new http::Mux();  // lives as long as the process, as the server's does
  for (size_t i = 0; i < routes.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    if (!in) Die("cannot read " + files[i]);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto body = std::make_shared<const std::string>(ss.str());
    std::string type = types[i];
    mux->Handle(routes[i], [body, type](const http::Request&) {
      http::Response r;
      r.SetHeader("Content-Type", type);
      r.body = *body;
      return r;
    });
  }
  auto* rt = new runtime::Runtime(kIOThreads, kPoolThreads);
  rt->Start();
  Status served = http::ListenAndServe(*rt, addr, *mux);
  Die(served.ok() ? "server closed" : served.error().message());
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }
