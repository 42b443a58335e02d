// The process entry: the launcher client, or the desktop application.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/descriptors.h"
#include "framework/paths.h"
#include "launcher/client.h"
#include "main/shell.h"
#include "main/wiring.h"
#include "manifest/app_manifest.h"
#include "manifest/web_bundle.h"

using namespace orvo_desktop;

namespace {

constexpr std::size_t kManifestStack = 8 * 1024 * 1024;

struct ManifestJob {
  std::unique_ptr<manifest::AssetSource> source;
  std::optional<manifest::AppManifest> result;
};

// The manifest is built on a thread with a known, large stack: its tables are assembled in
// one pass, and the main thread's stack size is whatever the environment gave it.
bool build_manifest_on_thread(ManifestJob& job, std::string& error) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        auto* job = static_cast<ManifestJob*>(p);
        pthread_setname_np(pthread_self(), "orvo-manifest");
        job->result.emplace(manifest::app_manifest_thread(std::move(job->source)));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    error = std::strerror(rc);
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  // Worker threads may still hold jobs for a main loop that has ended; nothing of theirs
  // needs to finish, so the process ends here rather than waiting to join them.
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: later, a replaced executable is no longer what the kernel names.
  (void)framework::executable_path();
  std::vector<std::string> args(argv, argv + argc);

  if (args.size() >= 2 && args[1] == "--launcher")
    finish(launcher::run_launcher_cli({args.begin() + 2, args.end()}));

  // Every page, pooled upstream connection and Cast session holds a descriptor, and other
  // local programs can make the server hold more; the default soft limit is far below what
  // the system lets the process have.
  framework::raise_descriptor_limit();

  framework::Runtime runtime;
  try {
    runtime.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to start the desktop runtime: %s\n", e.what());
    finish(1);
  }

  ManifestJob job{manifest::make_embedded_web_bundle(), std::nullopt};
  std::string error;
  if (!build_manifest_on_thread(job, error)) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", error.c_str());
    finish(1);
  }
  manifest::AppManifest& m = *job.result;
  manifest::WEB_BUNDLE.init(manifest::take_web_bundle(m));
  const manifest::WebBundleStore& bundle = manifest::WEB_BUNDLE;

  framework::App app(runtime, args);
  app.single_instance([](framework::App& a, std::vector<std::string> argv, std::string cwd) {
    handle_second_instance(a, argv, cwd);
  });
  register_managed_state(app);
  app.on_menu_event([](framework::App& a, const std::string& id) { handle_menu_event(a, id); });
  register_plugins(app);
  app.on_command([](framework::Invocation& inv) { return invoke_command(inv); });
  // Popup menus read their items only as deep as a menu shows them.
  app.reads_deep_arguments("popup_menu");
  app.setup([&bundle](framework::App& a) { return setup_app(a, bundle); });
  app.on_window_event([&app](framework::WebviewWindow& w, const framework::WindowEvent& e) {
    handle_window_event(app, w, e);
  });

  framework::AppConfig config;
  config.product_name = m.config.product_name.value_or("Orvo");
  config.version = m.config.version.value_or("");
  config.identifier = m.config.identifier;
  if (m.default_window_icon)
    config.default_window_icon = framework::Image{
        m.default_window_icon->rgba, m.default_window_icon->width, m.default_window_icon->height};
  config.access = m.access;
  config.package_name = m.identity.name;
  const auto& v = m.identity.version;
  config.package_version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                           std::to_string(v.patch) + (v.pre.empty() ? "" : "-" + v.pre) +
                           (v.build.empty() ? "" : "+" + v.build);
  config.plugins = m.config.plugins;
  if (auto r = app.build(std::move(config)); !r) {
    std::fprintf(stderr, "Unable to start Orvo: %s\n", r.error().c_str());
    finish(1);
  }
  finish(app.run([](framework::App& a, framework::RunEvent& e) { handle_run_event(a, e); }));
}
