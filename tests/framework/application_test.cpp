// The application build and run against a recording platform: plug-in sections and errors, the bridge and
// platform set-up, the setup hook, exit statuses.
#include "framework/application.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/bridge.hpp"
#include "config/build_settings.hpp"
#include "config/configuration.hpp"

namespace ervo::framework {
namespace {

// Builds an Application from a builder, a test configuration and a Platform without a window
// system, then checks what each side received. The Platform is handed over as a unique_ptr, so it
// writes into a Recorded that the test shares with it and can read after the build. SectionPlugin
// does the same for plug-ins, keeping the settings it was given and returning a result fixed in
// advance. Tests that run the application are death tests, because run() ends the process; they
// check the exit status and the text on stderr.
config::Configuration test_configuration() {
  config::BuildSettings build = config::build_settings();
  // Reappears in the updater endpoint that PluginsGetTheirOwnSection expects, as does the key
  // below in its `pubkey`; a change here has to be made there too.
  build.site_origin = "https://studio.test";
  build.updater_pubkey = std::string(152, 'A');
  build.bundle_type = "deb";
  auto configuration = config::build_configuration(config::ConfigurationInputs{build, {}, {}, {}});
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
  EXPECT_TRUE(configuration.has_value());
  return std::move(*configuration);
}

// What the platform was asked to do. It outlives the platform because the test holds a shared_ptr
// to it.
struct Recorded {
  PlatformSetup setup;
  int initialize_calls = 0;
  std::vector<WindowOptions> windows;
};

// Accepts windows without showing them and runs no event loop.
class RecordingPlatform final : public Platform {
 public:
  RecordingPlatform(std::shared_ptr<Recorded> recorded, Status initialize_result, int loop_status)
      : recorded_(std::move(recorded)), initialize_result_(std::move(initialize_result)), loop_status_(loop_status) {}

  Status initialize(const PlatformSetup& setup) override {
    // Recorded before the result is returned, so that an initialisation that fails is counted too.
    recorded_->setup = setup;
    ++recorded_->initialize_calls;
    return initialize_result_;
  }
  Status create_window(WindowOptions options) override {
    recorded_->windows.push_back(std::move(options));
    return {};
  }
  // Calls on_ready once on the calling thread and returns at once, so the loop status given to the
  // constructor is what the application sees as the end of its loop.
  int run(std::move_only_function<void()> on_ready) override {
    on_ready();
    return loop_status_;
  }

 private:
  std::shared_ptr<Recorded> recorded_;
  Status initialize_result_;
  int loop_status_;
};

// The test keeps its own shared_ptr to the plug-in and reads `received` and `calls` through it
// after the build.
class SectionPlugin final : public Plugin {
 public:
  SectionPlugin(std::string name, Status result) : name_(std::move(name)), result_(std::move(result)) {}
  // The view points into name_ and is valid as long as the plug-in lives.
  std::string_view name() const override { return name_; }
  Status initialize(const nlohmann::json& settings) override {
    received = settings;
    ++calls;
    return result_;
  }
  nlohmann::json received;
  int calls = 0;

 private:
  std::string name_;
  Status result_;
};

// By default the platform initialises without error and its loop ends with status 0.
std::unique_ptr<Platform> platform(std::shared_ptr<Recorded> recorded, Status init = {}, int loop_status = 0) {
  return std::make_unique<RecordingPlatform>(std::move(recorded), std::move(init), loop_status);
}

TEST(Application, PluginsGetTheirOwnSection) {
  auto recorded = std::make_shared<Recorded>();
  auto updater = std::make_shared<SectionPlugin>("updater", Status{});
  auto other = std::make_shared<SectionPlugin>("other", Status{});
  auto builder = ApplicationBuilder::create();
  ASSERT_TRUE(builder.has_value());
  builder->plugin(updater).plugin(other);
  auto app = Application::build(std::move(*builder), test_configuration(), platform(recorded), {"prog", "--x"});
  ASSERT_TRUE(app.has_value()) << app.error().message;
  EXPECT_EQ(updater->calls, 1);
  // dump() writes no spaces and the JSON object keeps its keys sorted, so `endpoints` comes before
  // `pubkey` whatever order they were set in.
  EXPECT_EQ(updater->received.dump(),
            R"({"endpoints":["https://studio.test/downloads/studio/latest.json"],"pubkey":")" + std::string(152, 'A') +
                R"("})");
  // The configuration has no section for this plug-in, which leaves it with null settings.
  EXPECT_TRUE(other->received.is_null());

  const AppHandle handle = app->handle();
  // The handle gives back the very object that was registered, and null for a name that is not
  // registered.
  EXPECT_EQ(handle.plugin("updater"), updater);
  EXPECT_EQ(handle.plugin("missing"), nullptr);
  ASSERT_EQ(handle.arguments().size(), 2u);
  EXPECT_EQ(handle.arguments()[1], "--x");
  EXPECT_EQ(handle.configuration().package_info().name, config::build_settings().product_name);
}

// Plug-ins are initialised before the platform. An error from one stops the build, and its text is
// prefixed with the plug-in's name and the path of its section.
TEST(Application, APluginErrorNamesItsSection) {
  auto recorded = std::make_shared<Recorded>();
  auto builder = ApplicationBuilder::create();
  ASSERT_TRUE(builder.has_value());
  builder->plugin(std::make_shared<SectionPlugin>("updater", fail("missing field `pubkey`")));
  auto app = Application::build(std::move(*builder), test_configuration(), platform(recorded), {});
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "invalid configuration of plugin `updater` (plugins.updater): missing field `pubkey`");
  EXPECT_EQ(recorded->initialize_calls, 0) << "no window system work after a failed plug-in";
}

TEST(Application, PlatformGetsTheIdentityKeyStoreAndBridge) {
  auto recorded = std::make_shared<Recorded>();
  auto builder = ApplicationBuilder::create();
  ASSERT_TRUE(builder.has_value());
  // Read before the builder is moved into build(), as a moved-from builder can no longer be asked
  // for it.
  const std::string key = builder->invoke_key();
  EXPECT_EQ(key.size(), 20u);
  auto app = Application::build(std::move(*builder), test_configuration(), platform(recorded), {});
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(recorded->initialize_calls, 1);
  EXPECT_EQ(recorded->setup.application_id, "com.halvette.studio");
  EXPECT_EQ(recorded->setup.invoke_key, key);
  // Compares addresses, not contents: the platform gets pointers into the configuration that the
  // application owns, and they must still match once the build has returned.
  EXPECT_EQ(recorded->setup.page_store, &app->configuration().page_store());
  EXPECT_EQ(recorded->setup.default_window_icon, &app->configuration().default_window_icon());
  EXPECT_NE(recorded->setup.bridge, nullptr);
}

// Unlike a plug-in error, the platform's error text comes through without a prefix.
TEST(Application, APlatformErrorFailsTheBuild) {
  auto recorded = std::make_shared<Recorded>();
  auto builder = ApplicationBuilder::create();
  ASSERT_TRUE(builder.has_value());
  auto app = Application::build(std::move(*builder), test_configuration(),
                                platform(recorded, fail("failed to initialize GTK: cannot open the display")), {});
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "failed to initialize GTK: cannot open the display");
}

TEST(ApplicationDeathTest, SetupHookFailureExits101WithTheReport) {
  // EXPECT_EXIT runs the block in a child process and matches its stderr. The anchors make the
  // report the whole output, so an extra line would fail the test.
  EXPECT_EXIT(
      {
        auto recorded = std::make_shared<Recorded>();
        auto builder = ApplicationBuilder::create();
        builder->setup([](Application&) -> Status { return fail("relative URL without a base"); });
        auto app = Application::build(std::move(*builder), test_configuration(), platform(recorded), {});
        std::move(*app).run();
      },
      testing::ExitedWithCode(101),
      "^Failed to setup app: error encountered during setup hook: relative URL without a base\n$");
}

TEST(ApplicationDeathTest, SetupHookRunsOnceAndTheLoopStatusEndsTheProcess) {
  // Changes to `recorded` in the child process are not seen by the parent, so the hook proves
  // itself through stderr. A second run of the hook would print the line twice and break the
  // anchored pattern.
  EXPECT_EXIT(
      {
        auto recorded = std::make_shared<Recorded>();
        auto builder = ApplicationBuilder::create();
        builder->setup([recorded](Application& app) -> Status {
          std::fprintf(stderr, "hook ran\n");
          WindowOptions options;
          options.label = "main";
          return app.create_window(std::move(options));
        });
        auto app = Application::build(std::move(*builder), test_configuration(), platform(recorded, {}, 0), {});
        std::move(*app).run();
      },
      testing::ExitedWithCode(0), "^hook ran\n$");
}

TEST(ApplicationDeathTest, ExitFromAnotherThreadEndsTheProcessAtOnce) {
  // stderr is normally unbuffered, so the block gives it a full buffer to make a missing flush
  // visible; the buffer is static because the stream uses it until the process ends. The main
  // thread sleeps forever, so status 7 can come just from the exit call in the detached worker.
  EXPECT_EXIT(
      {
        auto recorded = std::make_shared<Recorded>();
        auto builder = ApplicationBuilder::create();
        auto app = Application::build(std::move(*builder), test_configuration(), platform(recorded), {});
        const AppHandle handle = app->handle();
        static char buffer[4096];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::thread([handle] {
          std::fputs("from the worker", stderr);  // still in the buffer: the exit has to flush it
          handle.exit(7);
        }).detach();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // a thread that never finishes on its own
      },
      testing::ExitedWithCode(7), "^from the worker$");
}

}  // namespace
}  // namespace ervo::framework
