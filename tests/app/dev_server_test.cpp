// The development server address a run is started against becomes one origin, the form
// the window loads and compares page addresses with.
#include <gtest/gtest.h>

#include "app/dev_server.hpp"

namespace zephlor {
namespace {

TEST(DevServerOrigin, NormalisesTheAddressToItsOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:1420", "http://localhost:1420"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://localhost:1420/index.html?x=1#top", "http://localhost:1420"},
      {"HTTP://LocalHost:1420/", "http://localhost:1420"},
      {"https://127.0.0.1:5173", "https://127.0.0.1:5173"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://[::1]:8080/app/", "http://[::1]:8080"},
      {"http://localhost?q", "http://localhost"},
  };
  for (const auto& [url, origin] : cases) {
    auto got = dev_server_origin(url);
    // The assertion ends the test before an empty result is dereferenced on the next line.
    ASSERT_TRUE(got) << url << ": " << got.error();
    EXPECT_EQ(*got, origin) << url;
  }
}

// The addresses fail for different reasons: no scheme or another one, a host beyond loopback, a
// user name, or a bad port. "127.0.0.1.example.com" starts like a loopback address but is an
// ordinary host name, and 99999 exceeds the highest port, 65535.
TEST(DevServerOrigin, RefusesWhatIsNotALocalWebServer) {
  for (const char* url : {"", "localhost:1420", "file:///tmp/index.html", "zephlor://localhost/", "ftp://localhost/",
                          "http://example.com:1420/", "http://10.0.0.1/", "http://127.0.0.1.example.com/",
                          "http://127.0.0.256/", "http://user@localhost:1420/", "http://localhost:0/",
                          "http://localhost:99999/", "http://localhost:14x0/", "http://:1420/", "javascript:alert(1)"}) {
    EXPECT_FALSE(dev_server_origin(url)) << url;
  }
}

}  // namespace
}  // namespace zephlor
