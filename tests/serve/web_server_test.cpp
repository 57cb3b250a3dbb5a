// The server on the simulated sensor, on real time, through an HTTP client: what it refuses
// and what reaches the sensor. The browser tests (web/tests) go through the page itself.
#include "serve/web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

#include "serve/capture_switch.h"
#include "serve/request_checks.h"

namespace gyrovane::serve {
namespace {

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sensor::SourceSpec request;
    request.backend = link::Backend::Simulated;
    sensor_ = std::make_unique<LiveSensor>(request);
    sensor_->Open();
    ServerOptions options;
    options.port = 0;
    options.token = token_;
    server_ = std::make_unique<WebServer>(std::vector<LiveSensor*>{sensor_.get()}, options);
    ASSERT_TRUE(server_->Bind());
    serving_ = std::thread([this] { server_->Run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  int Post(const std::string& path, const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("X-Gyrovane-Token", token);
    const auto res = client_->Post(path.c_str(), headers, "", "text/plain");
    return res ? res->status : -1;
  }

  const std::string token_ = NewToken();
  std::unique_ptr<LiveSensor> sensor_;
  std::unique_ptr<WebServer> server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

// A second server on a port the first holds would share it, the system splitting connections
// between the two at random, each refusing the other's token.
TEST_F(WebServerTest, ASecondServerOnTheSamePortIsRefusedAsInUse) {
  ServerOptions options;
  options.port = server_->port();
  options.token = NewToken();
  WebServer second(std::vector<LiveSensor*>{sensor_.get()}, options);
  EXPECT_FALSE(second.Bind());
  EXPECT_EQ(second.refusal(), BindRefusal::kPortInUse);
  const auto res = client_->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(WebServerTest, ServesThePageToAnyone) {
  const auto res = client_->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<title>Gyrovane live view</title>"), std::string::npos);
  const auto js = client_->Get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(res->body.find("href=\"/icon.svg\""), std::string::npos);
  const auto icon = client_->Get("/icon.svg");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_NE(icon->body.find("<svg"), std::string::npos);
}

// The library's thread for a kept-alive connection polls it while it waits for another request,
// and a page asks for little once it watches.
TEST_F(WebServerTest, ClosesEachConnectionAfterItsRequest) {
  client_->set_keep_alive(true);
  const auto res = client_->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Connection"), "close");
}

TEST_F(WebServerTest, RefusesWhatLacksTheToken) {
  const std::string wrong = NewToken();
  for (const char* path : {"/api/start", "/api/stop", "/api/set?gain=G8"}) {
    EXPECT_EQ(Post(path, ""), 403) << path;
    EXPECT_EQ(Post(path, wrong), 403) << path;
  }
  for (const std::string& path :
       std::vector<std::string>{"/events?width=800&window=10", "/api/sensors",
                                "/events?width=800&window=10&token=" + wrong}) {
    const auto res = client_->Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
  }
  EXPECT_FALSE(sensor_->status().streaming);
  EXPECT_EQ(sensor_->status().info.gain, G1);
}

TEST_F(WebServerTest, ChecksInputsAsTheCommandLineDoes) {
  EXPECT_EQ(Post("/api/set?gain=G9", token_), 400);
  EXPECT_EQ(Post("/api/set?rate=I7", token_), 400);
  EXPECT_EQ(Post("/api/set", token_), 400);
  EXPECT_EQ(Post("/api/start?sensor=1", token_), 400);
  EXPECT_EQ(Post("/api/start?sensor=x", token_), 400);
  const auto res = client_->Get(("/events?width=800&window=1000&token=" + token_).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("window 1000"), std::string::npos) << res->body;
  EXPECT_EQ(sensor_->status().info.gain, G1);
}

TEST_F(WebServerTest, SettingsAndStartReachTheSensor) {
  EXPECT_EQ(Post("/api/set?gain=G8&filter=2", token_), 200);
  EXPECT_EQ(sensor_->status().info.gain, G8);
  EXPECT_EQ(sensor_->status().info.filter, F2);
  ASSERT_EQ(Post("/api/start", token_), 200);
  EXPECT_TRUE(sensor_->status().streaming);

  // Frames arrive, with the samples the simulated sensor sends at gain G8.
  std::string received;
  int frames = 0;
  const auto res =
      client_->Get(("/events?width=800&window=10&token=" + token_).c_str(),
                   [&](const char* data, std::size_t size) {
                     received.append(data, size);
                     std::size_t at = 0;
                     frames = 0;
                     while ((at = received.find("\"frame\":{", at)) != std::string::npos) {
                       ++frames;
                       ++at;
                     }
                     return frames < 3;
                   });
  EXPECT_GE(frames, 3);
  EXPECT_NE(received.find("\"face\":\"green\""), std::string::npos);
  EXPECT_EQ(Post("/api/stop", token_), 200);
  EXPECT_FALSE(sensor_->status().streaming);
}

TEST_F(WebServerTest, OffersTheLastCaptureForDownload) {
  const std::string capture = "/capture?token=" + token_;
  auto res = client_->Get(capture.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // none recorded yet

  ASSERT_EQ(Post("/api/record", token_), 200);
  EXPECT_TRUE(sensor_->status().recording);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  res = client_->Get(capture.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // still being recorded
  ASSERT_EQ(Post("/api/record/stop", token_), 200);
  const Status status = sensor_->status();
  EXPECT_FALSE(status.recording);
  // The sensor goes on streaming, on its own link: the capture no longer grows.
  EXPECT_TRUE(status.streaming);
  const std::uint64_t before = sensor_->status().samples;
  for (int i = 0; i < 3000 && sensor_->status().samples <= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(sensor_->status().samples, before);
  EXPECT_EQ(std::filesystem::file_size(status.capture_path), status.capture_bytes);

  res = client_->Get("/capture");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = client_->Get(capture.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), status.capture_bytes);
  EXPECT_NE(res->get_header_value("Content-Disposition").find(status.capture_name),
            std::string::npos);
  // A whole session: the open, the stream's stop with the samples kept, the close.
  EXPECT_NE(res->body.find(" open SIM00001\n"), std::string::npos) << res->body.substr(0, 400);
  EXPECT_NE(res->body.find(" stop " + std::to_string(status.capture_samples) + "\n"),
            std::string::npos);
  EXPECT_NE(res->body.find(" close\n"), std::string::npos);
  // In a folder of this user's own under the shared temporary folder.
  EXPECT_EQ(status.capture_path.filename().string(), status.capture_name);
  const auto folder = std::filesystem::status(status.capture_path.parent_path()).permissions();
  EXPECT_EQ(folder & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  // Stop while recording ends both.
  ASSERT_EQ(Post("/api/record", token_), 200);
  ASSERT_EQ(Post("/api/stop", token_), 200);
  EXPECT_FALSE(sensor_->status().recording);
  EXPECT_FALSE(sensor_->status().streaming);
}

// A serial number may hold any text; the file name keeps to plain characters.
TEST(CaptureFileName, IsTheSerialNumberInPlainCharactersAndTheLocalTime) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 10;
  t.tm_min = 45;
  t.tm_sec = 12;
  const std::pair<const char*, const char*> cases[] = {
      {"SIM00001", "SIM00001-20261216-104512.capture"},
      {"FT-12_ab", "FT-12_ab-20261216-104512.capture"},
      {"../etc/x", "___etc_x-20261216-104512.capture"},
      {"a \"b\"\r\n", "a__b___-20261216-104512.capture"},
      {"", "sensor-20261216-104512.capture"},
  };
  for (const auto& [serial, name] : cases) EXPECT_EQ(CaptureFileName(serial, t), name) << serial;
}

}  // namespace
}  // namespace gyrovane::serve
