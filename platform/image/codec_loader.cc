// LoadCodec for the server: tallowmarch-images.so, found from the server's own file, never
// from outside input: in the installed layout (TALLOWMARCH_IMAGE_MODULE_DIR, relative to
// the binary's folder), else beside the binary (the build tree).
#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/image/codec.h"
#include "platform/log/log.h"

#ifndef TALLOWMARCH_IMAGE_MODULE_DIR
#error "TALLOWMARCH_IMAGE_MODULE_DIR: the module's folder relative to the binary's"
#endif

namespace tallowmarch::image {
namespace {

Mutex loadMu;
std::atomic<const Codec*> loaded{nullptr};

Result<const Codec*> loadFrom(const std::filesystem::path& file) {
  // Kept loaded for the life of the process.
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(fmt::format("{}: {}", file.string(), why != nullptr ? why : "?"));
  }
  using Entry = const Codec* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(lib, kModuleEntry));
  const Codec* codec = entry != nullptr ? entry() : nullptr;
  if (codec == nullptr || codec->abi != kCodecABI || codec->imageSize != sizeof(Image) ||
      codec->decodeFitted == nullptr || codec->encodePNG == nullptr) {
    dlclose(lib);
    return Error(fmt::format("{}: not the image module of this build", file.string()));
  }
  return codec;
}

Result<const Codec*> loadLocked() TM_REQUIRES(loadMu) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("the server's own file is unknown: " + ec.message());
  const std::filesystem::path dir = exe.parent_path();
  std::vector<std::string> tried;
  for (const std::filesystem::path& file :
       {dir / TALLOWMARCH_IMAGE_MODULE_DIR / kModuleFile, dir / kModuleFile}) {
    if (!std::filesystem::exists(file, ec)) {
      tried.push_back(file.lexically_normal().string());
      continue;
    }
    return loadFrom(file.lexically_normal());
  }
  return Error(fmt::format("{} is in none of {}", kModuleFile, fmt::join(tried, ", ")));
}

}  // namespace

Result<const Codec*> LoadCodec() {
  if (const Codec* c = loaded.load(std::memory_order_acquire)) return c;
  MutexLock lock(&loadMu);
  if (const Codec* c = loaded.load(std::memory_order_relaxed)) return c;
  Result<const Codec*> r = loadLocked();
  if (!r.ok()) {
    TM_LOG("[image] module d'images indisponible, aucune image ne peut être décodée: {}",
           r.error().message());
    return r;
  }
  loaded.store(r.value(), std::memory_order_release);
  return r;
}

}  // namespace tallowmarch::image
