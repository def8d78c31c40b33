// macOS: the window is a WKWebView, links open with `open`, the administrator prompt
// is `osascript` running the command "with administrator privileges", and the rule
// file belongs to group wheel. Compiled only on Apple.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <climits>
#include <stdexcept>

#include "app/desktop.h"
#include "app/platform/bridge_message.h"
#include "app/platform/platform.h"
#include "engine/process.h"

// Receives the page's calls, runs each on a worker queue and answers on the main one.
@interface QorlBridge : NSObject <WKScriptMessageHandler, NSWindowDelegate>
@property(nonatomic, assign) const qorl::platform::BridgeCall* call;
@property(nonatomic, weak) WKWebView* view;  // nil once the window has closed
@property(nonatomic, strong) dispatch_group_t workers;
@end

@implementation QorlBridge
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
  if (![message.body isKindOfClass:[NSString class]]) return;
  auto parsed = qorl::platform::parse_bridge_message([(NSString*)message.body UTF8String]);
  if (!parsed) return;
  __block qorl::platform::BridgeMessage msg = std::move(*parsed);
  const qorl::platform::BridgeCall* call = self.call;
  __weak QorlBridge* weakSelf = self;
  dispatch_group_async(self.workers, dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
    bool ok = false;
    try {
      ok = (*call)(msg.method, msg.args);
    } catch (...) {
    }
    NSString* script = @(qorl::platform::resolve_script(msg.id, ok).c_str());
    dispatch_async(dispatch_get_main_queue(), ^{
      [weakSelf.view evaluateJavaScript:script completionHandler:nil];
    });
  });
}

- (void)windowWillClose:(NSNotification*)notification {
  self.view = nil;
  [NSApp stop:nil];
  // stop: takes effect after the next event; post one so the loop returns now.
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:NO];
}
@end

namespace qorl::platform {

void run_window(const WindowOptions& look, const BridgeCall& call,
                const std::function<void(void*)>& on_open) {
  @autoreleasepool {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];

    QorlBridge* bridge = [[QorlBridge alloc] init];
    bridge.call = &call;
    bridge.workers = dispatch_group_create();

    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    [config.userContentController addScriptMessageHandler:bridge name:@"qorl"];
    const NSRect frame = NSMakeRect(0, 0, look.width, look.height);
    WKWebView* view = [[WKWebView alloc] initWithFrame:frame configuration:config];
    bridge.view = view;

    NSWindow* window = [[NSWindow alloc]
        initWithContentRect:frame
                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                    backing:NSBackingStoreBuffered
                      defer:NO];
    window.releasedWhenClosed = NO;
    window.title = @(look.title.c_str());
    window.contentMinSize = NSMakeSize(look.min_width, look.min_height);
    window.contentView = view;
    window.delegate = bridge;
    [window center];
    if (on_open) on_open((__bridge void*)window);

    NSURL* url = [NSURL URLWithString:@(look.url.c_str())];
    if (!url) throw std::runtime_error("bad window address " + look.url);
    [view loadRequest:[NSURLRequest requestWithURL:url]];
    [window makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    [NSApp run];

    // Calls still running finish first; their answers find no view.
    dispatch_group_wait(bridge.workers, DISPATCH_TIME_FOREVER);
    [config.userContentController removeScriptMessageHandlerForName:@"qorl"];
  }
}

void open_link(const std::string& url) {
  try {
    nimbret::SpawnOptions options;
    options.in = options.out = options.err = nimbret::Stream::discard;
    auto child = nimbret::Child::start({open_command(), url}, options);
    child.wait_for(10);
  } catch (const nimbret::SpawnError&) {
  }
}

std::vector<std::string> admin_argv(const std::string& shell_command) {
  return {"osascript", "-e",
          "do shell script " + qorl::desktop::_osa(shell_command) +
              " with administrator privileges"};
}

const char* sudoers_group() { return "wheel"; }

const char* open_command() { return "open"; }

std::string own_executable() {
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) throw std::runtime_error("executable path too long");
  char resolved[PATH_MAX];
  if (!::realpath(raw, resolved)) throw std::runtime_error("realpath of the executable failed");
  return resolved;
}

}  // namespace qorl::platform
