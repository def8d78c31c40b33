// The window on macOS: a WKWebView in an NSWindow, under the standard application,
// Edit and Window menus. The page posts its bridge calls as JSON text to the script
// message handler "qorl"; each call runs on a global dispatch queue and its answer
// is evaluated back on the main queue. File inputs open an NSOpenPanel; the page's
// exports (links with a download attribute, macOS 11.3 and later) are saved in the
// user's Downloads folder. Compiled only on Apple, with ARC.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <stdexcept>

#include "app/platform/bridge_message.h"
#include "app/platform/download_name.h"
#include "app/platform/window.h"

// Saves each download in ~/Downloads under a name no file there has (WebKit fails a
// download whose destination exists). A WKDownload holds its delegate weakly: the
// bridge keeps this one.
API_AVAILABLE(macos(11.3))
@interface QorlDownloads : NSObject <WKDownloadDelegate>
@end

@implementation QorlDownloads
- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)suggestedFilename
                 completionHandler:(void (^)(NSURL* destination))completionHandler {
  NSFileManager* files = [NSFileManager defaultManager];
  NSURL* folder = [files URLsForDirectory:NSDownloadsDirectory inDomains:NSUserDomainMask].firstObject;
  if (!folder || ![files createDirectoryAtURL:folder
                  withIntermediateDirectories:YES
                                   attributes:nil
                                        error:nil]) {
    completionHandler(nil);  // nil cancels the download
    return;
  }
  const std::string path = qorl::platform::free_download_path(
      folder.path.fileSystemRepresentation, suggestedFilename ? suggestedFilename.UTF8String : "");
  completionHandler(path.empty() ? nil : [NSURL fileURLWithPath:@(path.c_str()) isDirectory:NO]);
}
@end

@interface QorlBridge : NSObject <WKScriptMessageHandler, WKUIDelegate, WKNavigationDelegate,
                                  NSWindowDelegate, NSApplicationDelegate>
@property(nonatomic, assign) const qorl::platform::WindowHooks* hooks;
@property(nonatomic, weak) WKWebView* view;  // nil once the window has closed
@property(nonatomic, strong) dispatch_group_t workers;
@property(nonatomic, assign) BOOL stopped;  // the final stop of a Quit has run
@property(nonatomic, strong) id downloads;  // a QorlDownloads from macOS 11.3, else nil
@end

@implementation QorlBridge
// A file input: WKWebView shows no chooser of its own. The parameters carry the
// multiple and directory flags; the input's accept list is not in the public API,
// so the page checks what it is given.
- (void)webView:(WKWebView*)webView
    runOpenPanelWithParameters:(WKOpenPanelParameters*)parameters
              initiatedByFrame:(WKFrameInfo*)frame
             completionHandler:(void (^)(NSArray<NSURL*>* URLs))completionHandler {
  NSOpenPanel* panel = [NSOpenPanel openPanel];
  panel.canChooseFiles = YES;
  panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
  if (@available(macOS 10.13.4, *)) panel.canChooseDirectories = parameters.allowsDirectories;
  void (^answer)(NSModalResponse) = ^(NSModalResponse result) {
    completionHandler(result == NSModalResponseOK ? panel.URLs : nil);
  };
  if (webView.window)
    [panel beginSheetModalForWindow:webView.window completionHandler:answer];
  else
    answer([panel runModal]);
}

// A link with a download attribute becomes a download; everything else loads.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  if (@available(macOS 11.3, *)) {
    if (action.shouldPerformDownload) {
      decisionHandler(WKNavigationActionPolicyDownload);
      return;
    }
  }
  decisionHandler(WKNavigationActionPolicyAllow);
}

// A response the view cannot show (a file sent as an attachment) is saved too.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)response
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler {
  if (@available(macOS 11.3, *)) {
    if (!response.canShowMIMEType) {
      decisionHandler(WKNavigationResponsePolicyDownload);
      return;
    }
  }
  decisionHandler(WKNavigationResponsePolicyAllow);
}

// WebKit calls these two only from macOS 11.3, where self.downloads is set.
- (void)webView:(WKWebView*)webView
    navigationAction:(WKNavigationAction*)action
   didBecomeDownload:(WKDownload*)download {
  download.delegate = self.downloads;
}

- (void)webView:(WKWebView*)webView
    navigationResponse:(WKNavigationResponse*)response
     didBecomeDownload:(WKDownload*)download {
  download.delegate = self.downloads;
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
  if (![message.body isKindOfClass:[NSString class]]) return;
  auto parsed = qorl::platform::parse_bridge_message([(NSString*)message.body UTF8String]);
  if (!parsed) return;
  __block qorl::platform::BridgeMessage msg = std::move(*parsed);
  const qorl::platform::BridgeCall* call = &self.hooks->call;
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

// Quit from the menu, Cmd+Q, the Dock's Quit, log-out and -[NSApplication
// terminate:] all ask here, and after NSTerminateNow AppKit calls exit() from inside
// -run: run_window never returns, so the program's final stop must run before that.
// It can take seconds (ending a root server), so it runs off the main thread while
// AppKit waits for the answer (NSTerminateLater), running the main loop in
// NSModalPanelRunLoopMode until replyToApplicationShouldTerminate: comes.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  if (self.stopped) return NSTerminateNow;
  self.view = nil;  // answers of calls still running go nowhere
  dispatch_group_t workers = self.workers;
  const qorl::platform::WindowHooks* hooks = self.hooks;
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
    dispatch_group_wait(workers, DISPATCH_TIME_FOREVER);
    if (hooks->quitting) hooks->quitting();
    [self performSelectorOnMainThread:@selector(finishQuit)
                           withObject:nil
                        waitUntilDone:NO
                                modes:@[ NSModalPanelRunLoopMode, NSDefaultRunLoopMode ]];
  });
  return NSTerminateLater;
}

- (void)finishQuit {
  self.stopped = YES;
  [NSApp replyToApplicationShouldTerminate:YES];
}

// AppKit asks applicationShouldTerminate: before every terminate (this program does
// not opt in to sudden termination), so the stop has normally run by now; should an
// end ever come without the question, the same stop runs here, on the main thread.
- (void)applicationWillTerminate:(NSNotification*)notification {
  if (self.stopped) return;
  self.stopped = YES;
  dispatch_group_wait(self.workers, DISPATCH_TIME_FOREVER);
  if (self.hooks->quitting) self.hooks->quitting();
}
@end

namespace {

NSMenuItem* add_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
                     NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
  NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
  item.keyEquivalentModifierMask = modifiers;
  return item;
}

NSMenu* add_submenu(NSMenu* bar, NSString* title) {
  NSMenuItem* holder = [bar addItemWithTitle:title action:nil keyEquivalent:@""];
  NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
  holder.submenu = menu;
  return menu;
}

// Without a main menu no key equivalent works: not Cmd+Q, Cmd+W, nor Cmd+C/V/X/A/Z
// in the page's fields. The actions have no target, so they go along the responder
// chain: editing ones to the web view, window ones to the key window, hide and
// terminate to NSApp.
void install_main_menu(NSString* name) {
  NSMenu* bar = [[NSMenu alloc] init];
  NSMenu* app = add_submenu(bar, name);  // AppKit titles the first menu with the app's name
  add_item(app, [@"About " stringByAppendingString:name], @selector(orderFrontStandardAboutPanel:),
           @"");
  [app addItem:[NSMenuItem separatorItem]];
  add_item(app, [@"Hide " stringByAppendingString:name], @selector(hide:), @"h");
  add_item(app, @"Hide Others", @selector(hideOtherApplications:), @"h",
           NSEventModifierFlagOption | NSEventModifierFlagCommand);
  add_item(app, @"Show All", @selector(unhideAllApplications:), @"");
  [app addItem:[NSMenuItem separatorItem]];
  add_item(app, [@"Quit " stringByAppendingString:name], @selector(terminate:), @"q");

  NSMenu* edit = add_submenu(bar, @"Edit");
  add_item(edit, @"Undo", @selector(undo:), @"z");
  add_item(edit, @"Redo", @selector(redo:), @"z",
           NSEventModifierFlagShift | NSEventModifierFlagCommand);
  [edit addItem:[NSMenuItem separatorItem]];
  add_item(edit, @"Cut", @selector(cut:), @"x");
  add_item(edit, @"Copy", @selector(copy:), @"c");
  add_item(edit, @"Paste", @selector(paste:), @"v");
  add_item(edit, @"Select All", @selector(selectAll:), @"a");

  NSMenu* window = add_submenu(bar, @"Window");
  add_item(window, @"Minimize", @selector(performMiniaturize:), @"m");
  add_item(window, @"Zoom", @selector(performZoom:), @"");
  add_item(window, @"Close", @selector(performClose:), @"w");
  [window addItem:[NSMenuItem separatorItem]];
  add_item(window, @"Bring All to Front", @selector(arrangeInFront:), @"");

  NSApp.mainMenu = bar;
  NSApp.windowsMenu = window;  // AppKit lists the open windows there
}

void activate() {
  // From macOS 14 activation is cooperative and activateIgnoringOtherApps: has no
  // effect; -activate is the request that still works. Older systems and SDKs
  // have only the former.
#if defined(__MAC_14_0) && __MAC_OS_X_VERSION_MAX_ALLOWED >= __MAC_14_0
  if (@available(macOS 14.0, *)) {
    [NSApp activate];
    return;
  }
#endif
  [NSApp activateIgnoringOtherApps:YES];
}

}  // namespace

namespace qorl::platform {

void run_window(const WindowOptions& look, const WindowHooks& hooks) {
  @autoreleasepool {
    [NSApplication sharedApplication];
    // A plain executable started from a terminal is a background program until
    // it asks for a Dock icon and menu bar; inside a bundle this is the default.
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];

    QorlBridge* bridge = [[QorlBridge alloc] init];
    bridge.hooks = &hooks;
    bridge.workers = dispatch_group_create();
    if (@available(macOS 11.3, *)) bridge.downloads = [[QorlDownloads alloc] init];
    NSApp.delegate = bridge;  // a weak reference: bridge lives to the end of this scope
    NSString* title = @(look.title.c_str());
    install_main_menu(title);

    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    [config.userContentController addScriptMessageHandler:bridge name:@"qorl"];
    const NSRect frame = NSMakeRect(0, 0, look.width, look.height);
    WKWebView* view = [[WKWebView alloc] initWithFrame:frame configuration:config];
    bridge.view = view;
    view.UIDelegate = bridge;          // weak references: bridge outlives the view's use
    view.navigationDelegate = bridge;

    NSWindow* window = [[NSWindow alloc]
        initWithContentRect:frame
                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                    backing:NSBackingStoreBuffered
                      defer:NO];
    window.releasedWhenClosed = NO;
    window.title = title;
    window.contentMinSize = NSMakeSize(look.min_width, look.min_height);
    window.contentView = view;
    window.delegate = bridge;
    [window center];
    if (hooks.opened) hooks.opened((__bridge void*)window);

    NSURL* url = [NSURL URLWithString:@(look.url.c_str())];
    if (!url) throw std::runtime_error("bad window address " + look.url);
    [view loadRequest:[NSURLRequest requestWithURL:url]];
    [window makeKeyAndOrderFront:nil];
    activate();
    if (!look.notice.empty()) {
      NSAlert* alert = [[NSAlert alloc] init];
      alert.messageText = title;
      alert.informativeText = @(look.notice.c_str());
      [alert beginSheetModalForWindow:window completionHandler:nil];
    }
    [NSApp run];

    // Calls still running finish first; their answers find no view.
    dispatch_group_wait(bridge.workers, DISPATCH_TIME_FOREVER);
    [config.userContentController removeScriptMessageHandlerForName:@"qorl"];
    NSApp.delegate = nil;
  }
}

}  // namespace qorl::platform
