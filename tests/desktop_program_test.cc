// The desktop program as a person meets it, under a virtual display with a private session
// bus: its window, its tray item and menu, its notifications, what it hands to the browser
// and the file manager, and how it lives and ends with its core (the fake core, copied
// beside it as "tembramesh-core").
#include <algorithm>

#include "tests/desktop_support.h"
#include "testing/standin/seen_process.h"

namespace {

using namespace desktoptest;

TEST_F(Desktop, OneWindowFromSplashToCorePageAndASecondStartOnlyShowsIt) {
  auto shell = start({}, "");  // the core keeps quiet until asked
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kSplash) > 500000; })) << shell->text();
  screenshot("splash");
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].width, 1180);
  EXPECT_EQ(w[0].height, 800);
  EXPECT_NE(coreLog().find("args -desktop -app " + program_ + "\n"), std::string::npos) << coreLog();

  coreSays("page {page}");
  ASSERT_TRUE(eventually([&] { return pixels(kCorePage) > 500000; }));
  screenshot("core-page");
  EXPECT_NE(coreLog().find("GET /\n"), std::string::npos);

  auto second = start({"--hidden"}, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(exitCode(*second), 0) << second->text();
  EXPECT_EQ(coreLog().find("args", coreLog().find("args") + 1), std::string::npos) << "a second core started";
  EXPECT_TRUE(viewable());
  EXPECT_EQ(windows().size(), 1u);

  // The close button hides the window; the program and its core go on, and a second start
  // brings the window back.
  probe({"close", "Tembra"});
  ASSERT_TRUE(eventually([&] { auto v = windows(); return v.size() == 1 && !v[0].viewable; }));
  EXPECT_EQ(::kill(corePid(), 0), 0);
  EXPECT_EQ(coreLog().find("eof"), std::string::npos);
  auto third = start({}, "");
  ASSERT_TRUE(third);
  EXPECT_EQ(exitCode(*third), 0);
  EXPECT_TRUE(eventually([&] { return viewable(); }));
}

// The tray host seen before the session bus has reached the indicator library: the
// library drops its answer to the host (here a preloaded stand-in drops it every time),
// and the program registers its item itself.
TEST_F(Desktop, AnItemTheIndicatorLibraryNeverRegisteredIsRegisteredAnyway) {
  auto shell = start({"--hidden"}, "say page {page}", {std::string("LD_PRELOAD=") + LOST_WATCHER});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  // Said before the item registered; the program's output arrives on a pipe of its own.
  EXPECT_TRUE(shell->waitFor("[tray] the item has not reached the tray host; registering it by its path\n"))
      << shell->text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0) << shell->text();
}

TEST_F(Desktop, HiddenStartLivesInTheTrayUntilQuit) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  EXPECT_NE(host_->text().find("item id=main title=Tembra menu=/"), std::string::npos) << host_->text();
  EXPECT_NE(host_->text().find("=Open Tembra|"), std::string::npos) << host_->text();
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_FALSE(w[0].viewable);

  hostSends("click Open Tembra");
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kCorePage) > 500000; }));
  // A middle click (the item's secondary activation) is "open" too.
  probe({"close", "Tembra"});
  ASSERT_TRUE(eventually([&] { return !viewable(); }));
  hostSends("secondary");
  ASSERT_TRUE(eventually([&] { return viewable(); }));

  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0) << shell->text();
  EXPECT_NE(coreLog().find("eof"), std::string::npos) << "the core's input did not end";
  // The geometry is kept for the next start, its visibility is not.
  std::string state = readFile(home_ + "/.local/share/net.tembra.desktop/window-state.json");
  EXPECT_NE(state.find("\"width\":1180,\"height\":800"), std::string::npos) << state;
  EXPECT_EQ(state.find("visible"), std::string::npos);
}

TEST_F(Desktop, ChineseMenuAndSplashByTheFirstLanguage) {
  auto shell = start({}, "", {"LANGUAGE=zh_CN:en"});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(trayMenuHas("退出")) << shell->text();
  EXPECT_NE(host_->text().find("=打开Tembra|"), std::string::npos) << host_->text();
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kSplash) > 500000; }));
  screenshot("splash-zh");  // the splash reads 正在启动… from the same language list
}

TEST_F(Desktop, ACoreThatDoesNotStartLeavesTheErrorOnTheSplash) {
  auto shell = start({"--hidden"}, "exit 3");
  ASSERT_TRUE(shell);
  // Shown even after a hidden start, with the error line in its colour.
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kErrorText) > 20; })) << shell->text();
  screenshot("core-did-not-start");
  EXPECT_GT(pixels(kSplash), 500000);
  // The program stays until the user quits it.
  EXPECT_EQ(::kill(shell->process().pid(), 0), 0);
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
}

TEST_F(Desktop, ACoreProgramThatCannotStartIsNamedOnTheSplash) {
  ASSERT_EQ(::unlink(tmp_.Path("prog/tembramesh-core").c_str()), 0);
  auto shell = start({}, "");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kErrorText) > 20; })) << shell->text();
  screenshot("core-missing");
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
}

TEST_F(Desktop, ACoreThatEndsAfterItsPageEndsTheProgramWithZero) {
  auto shell = start({"--hidden"}, "say page {page}\nexit 75");
  ASSERT_TRUE(shell);
  EXPECT_EQ(exitCode(*shell), 0);
  EXPECT_NE(shell->text().find("[core] the core ended by itself with exit code 75\n"), std::string::npos) << shell->text();
}

TEST_F(Desktop, ACoreThatIgnoresTheEndOfItsInputIsKilledOnQuit) {
  auto shell = start({"--hidden"}, "say page {page}\nignore-eof");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  pid_t core = corePid();
  ASSERT_GT(core, 0);
  const standin::SeenProcess seen(core);
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
  EXPECT_NE(coreLog().find("eof"), std::string::npos);
  // The shell waited for it, so it is gone (reaped), not merely signalled.
  EXPECT_FALSE(seen.Exists());
}

TEST_F(Desktop, NotifyLinesReachTheNotificationServer) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  coreSays(R"(notify {"title":"Model ready","body":"qwen is loaded"})");
  EXPECT_TRUE(host_->waitFor("notify Model ready\tqwen is loaded\n"));
  coreSays(R"(notify {"title":"Title only"})");
  EXPECT_TRUE(host_->waitFor("notify Title only\t\n"));
  coreSays(R"(notify {"title":"x"} and more)");
  EXPECT_TRUE(shell->waitFor("notification not understood: {\"title\":\"x\"} and more\n")) << shell->text();
}

TEST_F(Desktop, UpdateRequestsAreAnsweredAndDrainNewsLogged) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  // Until the self-updater comes, a request is answered with the current (empty) status.
  coreSays("update check +7 later");
  coreSays("update install 8");
  coreSays("update check -9");
  // Each request runs on its own, so the answers may come in either order.
  ASSERT_TRUE(eventually([&] {
    const std::string log = coreLog();
    return log.find("in update-done 7 {}\n") != std::string::npos && log.find("in update-done 8 {}\n") != std::string::npos;
  })) << coreLog();
  EXPECT_EQ(coreLog().find("update-done 9"), std::string::npos);
  coreSays("drain-busy 3");
  EXPECT_TRUE(shell->waitFor("[updater] core busy during drain: 3\n")) << shell->text();
}

TEST_F(Desktop, OptionsReachTheCoreAndHealthConfirmsAFreshShell) {
  std::string data = tmp_.Path("data");
  // The second start of a fresh shell: counted, then confirmed by the core's health.
  writeFile(data + "/update-state.json",
            R"({"pending_version":")" TEMBRA_VERSION R"(","previous_version":"0.0.9","attempts":1})");
  writeFile(data + "/start-hidden", "");
  auto shell = start({"--data", data, "--listen", "127.0.0.1:1"}, "say page {page}\nsay health-ok");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return readFile(data + "/update-state.json").find("\"pending_version\": \"\"") != std::string::npos; }))
      << readFile(data + "/update-state.json");
  EXPECT_NE(shell->text().find("[updater] verifying newly updated version " TEMBRA_VERSION " (attempt 2/2, timeout 45s)\n"),
            std::string::npos)
      << shell->text();
  EXPECT_NE(readFile(data + "/update-state.json").find("0.0.9"), std::string::npos);
  EXPECT_NE(coreLog().find("args -desktop -app " + program_ + " -data " + data + " -listen 127.0.0.1:1\n"), std::string::npos)
      << coreLog();
  // The start-hidden marker hid this start, once.
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  EXPECT_FALSE(viewable());
  struct stat st;
  EXPECT_NE(::stat((data + "/start-hidden").c_str(), &st), 0);
}

TEST_F(Desktop, TheSavedGeometryIsRestoredButNotTheVisibility) {
  writeFile(home_ + "/.local/share/net.tembra.desktop/window-state.json",
            R"({"width":900,"height":700,"x":40,"y":30,"maximized":false,"fullscreen":false,"decorations":true})");
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(trayMenuHas("Open Tembra")) << shell->text();
  hostSends("click Open Tembra");
  ASSERT_TRUE(eventually([&] { return viewable(); }));
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].width, 900);
  EXPECT_EQ(w[0].height, 700);
  EXPECT_EQ(w[0].x, 40);
  EXPECT_EQ(w[0].y, 30);
}

TEST_F(Desktop, AnEmptyDataOptionCountsForNothing) {
  auto shell = start({"--data", ""}, "", {"TEMBRAMESH_DATA=/nowhere"});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return coreLog().find("listening") != std::string::npos; }));
  EXPECT_NE(coreLog().find("args -desktop -app " + program_ + "\n"), std::string::npos) << coreLog();
}

TEST_F(Desktop, OutsideAddressesGoToTheBrowserAndTheWindowStays) {
  writeFile(pages_ + "/nav.html",
            "<!doctype html><html><body style=\"margin:0;background:#264653\"><script>(async () => {"
            "const host = window.tembraBridge;"
            "const call = async (m) => { try { await host.postMessage(m); return 'ok'; } catch (e) { return 'refused'; } };"
            "const open = await call({cmd: 'opener.open_url', url: 'https://example.invalid/z'});"
            "const other = await call({cmd: 'notification.notify', title: 'x'});"
            "const file = await call({cmd: 'opener.open_url', url: 'file:///etc/passwd'});"
            "const perm = await Notification.requestPermission();"
            "await fetch(`/report?open=${open}&other=${other}&file=${file}&perm=${perm}`);"
            "window.open('https://example.invalid/y'); location.href = 'https://example.invalid/x';"
            "})();</script></body></html>");
  auto shell = start({}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return pixels(kCorePage) > 500000; }));
  coreSays("page {page}nav");
  ASSERT_TRUE(eventually([&] {
    std::string u = urls();
    return u.find("https://example.invalid/x\n") != std::string::npos && u.find("https://example.invalid/y\n") != std::string::npos;
  })) << urls();
  EXPECT_TRUE(viewable());
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_GT(pixels("264653"), 500000) << "the window left the core's page";
  // The page-to-host bridge: the open command from a loopback page, within its scope; any
  // other command refused; no notification permission for pages.
  EXPECT_NE(coreLog().find("GET /report?open=ok&other=refused&file=refused&perm=denied\n"), std::string::npos) << coreLog();
  EXPECT_NE(urls().find("https://example.invalid/z\n"), std::string::npos);
  EXPECT_EQ(urls().find("file:"), std::string::npos);
}

// The bridge answers the window's own page only. A sandboxed frame in it, like the core's
// preview of a page it was handed, finds no handler of its own, no function of the page's,
// and no way to the page's document; whatever it tries opens nothing.
TEST_F(Desktop, TheBridgeAnswersTheTopPageAndNoFrame) {
  const std::string attempt = "try { await (async () => { %s })(); r.push('%n=opened'); } catch (e) { r.push('%n=' + e.name); }";
  auto tryTo = [&](const std::string& name, const std::string& code) {
    std::string out = attempt;
    out.replace(out.find("%s"), 2, code);
    for (size_t at; (at = out.find("%n")) != std::string::npos;) out.replace(at, 2, name);
    return out;
  };
  auto call = [](const std::string& via, const std::string& tag) {
    return via + ".postMessage({cmd: 'opener.open_url', url: 'https://example.invalid/stolen?" + tag + "'})";
  };
  writeFile(pages_ + "/sandboxed-bridge.html",
            "<!doctype html><script>(async () => { const r = [];" +
                tryTo("handler", "await " + call("window.webkit.messageHandlers.tembra", "handler")) +
                tryTo("own", "await " + call("window.tembraBridge", "own")) +
                tryTo("parent", "await " + call("parent.tembraBridge", "parent")) +
                tryTo("top", "await " + call("top.tembraBridge", "top")) +
                tryTo("event", "parent.document.dispatchEvent(new CustomEvent('tembra-bridge-call', {detail: "
                               "JSON.stringify({id: 1, message: {cmd: 'opener.open_url', "
                               "url: 'https://example.invalid/stolen?event'}})}))") +
                "await fetch('/frame-report?' + r.join('&'), {mode: 'no-cors'}); })();</script>");
  writeFile(pages_ + "/bridge.html",
            "<!doctype html><html><body style=\"margin:0;background:#264653\">"
            "<iframe sandbox=\"allow-scripts\" src=\"/sandboxed-bridge\" width=\"1\" height=\"1\"></iframe>"
            "<script>(async () => { await window.tembraBridge.postMessage({cmd: 'opener.open_url', "
            "url: 'https://example.invalid/top-bridge'}); await fetch('/top-report'); })();</script></body></html>");
  writeFile(pages_ + "/bridge-last.html",
            "<!doctype html><script>window.tembraBridge.postMessage({cmd: 'opener.open_url', "
            "url: 'https://example.invalid/bridge-last'});</script>");
  auto shell = start({}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return pixels(kCorePage) > 500000; })) << shell->text();
  coreSays("page {page}bridge");
  ASSERT_TRUE(eventually([&] {
    const std::string log = coreLog();
    return log.find("GET /top-report\n") != std::string::npos && log.find("GET /frame-report?") != std::string::npos;
  })) << coreLog();
  // Each way failed in the frame: no handler, no function of its own, and the page's
  // globals and document are another origin's.
  EXPECT_NE(coreLog().find("GET /frame-report?handler=TypeError&own=TypeError&parent=SecurityError&top=SecurityError"
                           "&event=SecurityError\n"),
            std::string::npos)
      << coreLog();
  EXPECT_NE(urls().find("https://example.invalid/top-bridge\n"), std::string::npos) << urls();
  // Handed out in order: once the last one is there, any of the frame's would be too.
  coreSays("page {page}bridge-last");
  ASSERT_TRUE(eventually([&] { return urls().find("https://example.invalid/bridge-last\n") != std::string::npos; }))
      << urls();
  EXPECT_EQ(urls().find("stolen"), std::string::npos) << urls();
}

// What pages may hand to the system: web, mail and phone addresses, and only when the
// window's own page asks. Files, shares, shells and other programs' schemes go nowhere,
// whoever asks, and a frame inside the page (the core's sandboxed preview, an imported
// page, a frame of the core's own) hands out nothing, nor loads what it may not. Each
// address names who asked and how.
TEST_F(Desktop, OnlyTheWindowsOwnPageHandsWebMailAndPhoneAddressesOut) {
  auto shell = start({}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return pixels(kCorePage) > 500000; })) << shell->text();
  std::string log = coreLog();
  size_t at = log.find("listening ") + 10;
  const std::string port = log.substr(at, log.find('\n', at) - at);
  writeFile(tmp_.Path("secret.txt"), "secret\n");
  const std::string secret = tmp_.Path("secret.txt");
  // The core's own server under another name: not the window's, and there to answer, so a
  // frame that loaded it would show in the core's log.
  auto address = [&](int i, const std::string& tag) -> std::string {
    switch (i) {
      case 0: return "https://example.invalid/" + tag;
      case 1: return "http://localhost:" + port + "/" + tag;
      case 2: return "mailto:" + tag + "@example.invalid";
      case 3: return "tel:" + tag;
      case 4: return "file://" + secret + "?" + tag;
      case 5: return "smb://example.invalid/" + tag;
      case 6: return "ssh://example.invalid/" + tag;
      default: return "x-tembra-probe:" + tag;
    }
  };
  constexpr int kTargets = 8, kInScope = 4, kFile = 4;
  const std::string page = "<!doctype html><html><body style=\"margin:0;background:#264653\">";
  std::string frames = page;
  for (int i = 0; i < kTargets; ++i) {
    const std::string n = std::to_string(i);
    auto tries = [&](const std::string& who, bool window) {
      return std::string("<script>") + (window ? "window.open('" + address(i, who + "-win") + "');" : "") +
             "location.href = '" + address(i, who + "-nav") + "';</script>";
    };
    writeFile(pages_ + "/top-" + n + ".html", page + tries("top", true) + "</body></html>");
    writeFile(pages_ + "/sandboxed-" + n + ".html", tries("sandboxed", true));
    writeFile(pages_ + "/framed-" + n + ".html", tries("framed", false));
    frames += "<iframe sandbox=\"allow-scripts\" src=\"/sandboxed-" + n + "\" width=\"1\" height=\"1\"></iframe>"
              "<iframe src=\"/framed-" + n + "\" width=\"1\" height=\"1\"></iframe>";
  }
  writeFile(pages_ + "/frames.html", frames + "</body></html>");
  writeFile(pages_ + "/last.html", page + "<script>location.href = 'https://example.invalid/last';</script></body></html>");
  auto recorded = [&](const std::string& url) { return urls().find(url + "\n") != std::string::npos; };
  auto refused = [&](const std::string& url) { return shell->text().find("[navigation] refused " + url + ":") != std::string::npos; };

  // The window's own page, one address at a time: a navigation and a new window each.
  // A page of the core cannot so much as ask to navigate to a file; WebKit stops that.
  for (int i = 0; i < kTargets; ++i) {
    coreSays("page {page}top-" + std::to_string(i));
    const std::string win = address(i, "top-win"), nav = address(i, "top-nav");
    if (i < kInScope) {
      ASSERT_TRUE(eventually([&] { return recorded(win) && recorded(nav); })) << urls() << shell->text();
    } else {
      ASSERT_TRUE(eventually([&] { return refused(win) && (i == kFile || refused(nav)); }))
          << win << "\n" << urls() << shell->text();
    }
  }
  // Frames inside the page. WebKit opens no window for a sandboxed frame that may not open
  // any, and the program hears of none of them; the navigations it hears of are refused.
  coreSays("page {page}frames");
  for (int i = 0; i < kTargets; ++i) {
    if (i == kFile) continue;
    for (const char* who : {"sandboxed-nav", "framed-nav"}) {
      const std::string url = address(i, who);
      ASSERT_TRUE(eventually([&] {
        return refused(url) || shell->text().find("[navigation] " + url + " is the system's") != std::string::npos;
      })) << url << "\n" << shell->text();
    }
  }
  // Handed out in order: once the last one is there, any earlier one would be too.
  coreSays("page {page}last");
  ASSERT_TRUE(eventually([&] { return recorded("https://example.invalid/last"); })) << urls();
  std::vector<std::string> want = {"https://example.invalid/last"}, got;
  for (int i = 0; i < kInScope; ++i)
    for (const char* tag : {"top-win", "top-nav"}) want.push_back(address(i, tag));
  std::istringstream in(urls());
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << shell->text();
  // Not loaded either, in the window or in a frame.
  EXPECT_EQ(coreLog().find("-nav"), std::string::npos) << coreLog();
  EXPECT_EQ(coreLog().find("-win"), std::string::npos) << coreLog();
  EXPECT_TRUE(viewable());
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_GT(pixels("264653"), 500000) << "the window left the core's page";
  screenshot("outside-addresses");
}

TEST_F(Desktop, DownloadsNeverOverwriteAndShowTheFile) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  std::string downloads = home_ + "/Downloads";
  coreSays("page {page}photo.png");
  ASSERT_TRUE(host_->waitFor("showitems file://" + downloads + "/photo.png\n")) << host_->text();
  coreSays("page {page}photo.png");
  ASSERT_TRUE(host_->waitFor("showitems file://" + downloads + "/photo%20(1).png\n")) << host_->text();
  struct stat st;
  EXPECT_EQ(::stat((downloads + "/photo.png").c_str(), &st), 0);
  EXPECT_EQ(::stat((downloads + "/photo (1).png").c_str(), &st), 0);
}

TEST_F(Desktop, NoDisplayIsAFailedStart) {
  auto shell = start({}, "", {"DISPLAY="});
  ASSERT_TRUE(shell);
  EXPECT_EQ(exitCode(*shell), 101);
  EXPECT_NE(shell->text().find("Tembra could not start: "), std::string::npos) << shell->text();
  EXPECT_EQ(coreLog(), "");
}


// Asked for, the usage is an answer on standard output, given without a display.
TEST(DesktopProgram, UsageNeedsNoDisplay) {
  base::fs::TempDir home;
  for (const char* word : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    auto r = base::proc::Run(base::Background(), {.path = TEMBRAMESH,
                                                  .args = {word},
                                                  .env = freshEnv({"HOME=" + home.path(), "PATH=/usr/bin:/bin"}),
                                                  .output = base::proc::Output::kStdout});
    EXPECT_EQ(r.status.code, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("usage: tembramesh [options]\n")) << r.output;
    EXPECT_NE(r.output.find("  --data DIR "), std::string::npos) << r.output;
  }
}

}  // namespace
