/*
 * Describes the browser control to the compiler as bare COM tables, so that calls go straight
 * through pointers the control hands out. Control passes through callbacks: creating an
 * environment ends in EnvironmentCompletedHandler, whose Environment starts a controller, which
 * arrives in ControllerCompletedHandler and gives the WebView. The WebView then hands out its
 * settings and takes event handlers, each called with the sender and an arguments object through
 * which the handler reads the event and, for some events, decides it. iidOf ties each C++ type to
 * the identifier QueryInterface needs, so type and identifier must be changed together.
 */
#pragma once
// Our declarations of the few browser-control COM interfaces the shell uses.
// A COM call is an index into the interface's table, so every slot up to the
// last one we call is declared, in the control's order; slots we never call
// take plain pointer types.

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

namespace webview2 {

// Names one registration of an event handler: an add_ method writes it and the matching remove_
// method takes it back. It is passed by value, so its size of eight bytes is part of the call's
// layout.
struct EventToken {
  int64_t value;
};

// The reason given to Controller::MoveFocus when code hands over the focus, as opposed to the user
// tabbing into the control.
constexpr int moveFocusProgrammatic = 0;
// The answer for PermissionRequestedEventArgs::put_State that refuses the request without asking
// the user; 0 would leave the browser's default behaviour and 1 would allow it.
constexpr int permissionDeny = 2;

// What ProcessFailed reports as having failed.
constexpr int browserProcessExited = 0;
// Here the control itself survives and the document can be loaded again in it. After
// browserProcessExited the controller and its WebView are of no more use, and a new controller has
// to be made.
constexpr int renderProcessExited = 1;
// The process still exists and may recover by itself. The control can report kinds above 2 as
// well, so code that tells these apart must allow for other values.
constexpr int renderProcessUnresponsive = 2;

// A colour the control paints, as four bytes in this order.
struct Color {
  // Alpha comes first, so this is not the byte order of a COLORREF or of a 0xRRGGBB number in
  // memory. An opaque 0x123456 is {0xFF, 0x12, 0x34, 0x56}; with A left at 0 the background would
  // be transparent.
  BYTE A, R, G, B;
};

// {B96D755E-0319-4E92-A296-23436F46A1FC}
constexpr GUID environmentIid = {0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
// In these constants the first three groups of the written form are numbers and the last two are
// single bytes: in the one above, A296 and 23436F46A1FC become the eight bytes from 0xA2 to 0xFC.
// QueryInterface compares the whole value, so one wrong digit makes it refuse the interface.
constexpr GUID environmentCompletedIid = {0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
constexpr GUID controllerCompletedIid = {0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
constexpr GUID controllerIid = {0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
constexpr GUID webviewIid = {0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
constexpr GUID settingsIid = {0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
constexpr GUID webMessageReceivedIid = {0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
constexpr GUID webMessageArgsIid = {0x0F99A40C, 0xE962, 0x4207, {0x9E, 0x92, 0xE3, 0xD5, 0x42, 0xEF, 0xF8, 0x49}};
constexpr GUID navigationStartingIid = {0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
constexpr GUID navigationArgsIid = {0x5B495469, 0xE119, 0x438A, {0x9B, 0x18, 0x76, 0x04, 0xF2, 0x5F, 0x2E, 0x49}};
constexpr GUID newWindowRequestedIid = {0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
constexpr GUID newWindowArgsIid = {0x34ACB11C, 0xFC37, 0x4418, {0x91, 0x32, 0xF9, 0xC2, 0x1D, 0x1E, 0xAF, 0xB9}};
constexpr GUID permissionRequestedIid = {0x15E1C6A3, 0xC72A, 0x4DF3, {0x91, 0xD7, 0xD0, 0x97, 0xFB, 0xEC, 0x6B, 0xFD}};
constexpr GUID permissionArgsIid = {0x973AE2EF, 0xFF18, 0x4894, {0x8F, 0xB2, 0x3C, 0x75, 0x8F, 0x04, 0x68, 0x10}};
constexpr GUID addScriptCompletedIid = {0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
constexpr GUID executeScriptCompletedIid = {0x49511172, 0xCC67, 0x4BCA, {0x99, 0x23, 0x13, 0x71, 0x12, 0xF4, 0xC4, 0xCC}};
// A later version of an interface has an identifier of its own, though its table begins with the
// earlier version's slots. A pointer to the earlier version must not simply be cast: on an older
// control the added slots aren't there, and only QueryInterface tells.
constexpr GUID controller2Iid = {0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
constexpr GUID settings3Iid = {0xFDB5AB74, 0xAF33, 0x4854, {0x84, 0xF0, 0x0A, 0x63, 0x1D, 0xEB, 0x5E, 0xBA}};
constexpr GUID processFailedIid = {0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};
constexpr GUID processFailedArgsIid = {0x8155A9A4, 0x1474, 0x4A86, {0x8C, 0xAE, 0x15, 0x1B, 0x0F, 0xA6, 0xB8, 0xCA}};

// Declared ahead because the callbacks and the interfaces name each other: Environment and its
// handlers need Controller before its table is laid out, and Controller needs WebView.
struct Controller;
struct WebView;

struct ControllerCompletedHandler : IUnknown {
  // When result is a failure there is no controller to use, so result has to be checked first. The
  // pointer is lent for the call, by COM's rule for arguments; a handler that keeps it must AddRef
  // it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Controller* controller) = 0;
};

struct Environment : IUnknown {
  // Returns before there is a controller. Success here means only that the work has started; the
  // outcome comes to the handler's Invoke through the message loop of the calling thread.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* handler) = 0;
};

struct EnvironmentCompletedHandler : IUnknown {
  // The environment is lent in the same way as the controller above, and is the object on which
  // the next step, CreateCoreWebView2Controller, is called.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Environment* environment) = 0;
};

struct Controller : IUnknown {
  // IUnknown's three methods take slots 0 to 2, so this is slot 3. Counting on from here,
  // put_Bounds is slot 6 and get_CoreWebView2 slot 25; taking out an unused line would turn each
  // later call into a call of its neighbour.
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  // The rectangle is in the parent window's client coordinates and is passed by value. The control
  // doesn't follow the parent's size, so it has to be set again whenever that changes.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  // Moving the parent leaves the bounds unchanged, as they are relative to it. This call is how
  // the control learns that its place on the screen is different.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The reference written here belongs to the caller, who must release it. This is also the end of
  // the first version's table, which Controller2 relies on: its own slots start right after, at
  // 26.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** webview) = 0;
};

// Asked of the controller with QueryInterface; a control that lacks it paints its default background.
struct Controller2 : Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct Settings : IUnknown {
  // The getters and setters use BOOL, four bytes wide, and not C++'s bool; the two aren't
  // interchangeable in a signature or behind a pointer.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
};

// The third version of the settings, asked of them with QueryInterface: the
// rest of the first version's slots and the second version's come first.
struct Settings3 : Settings {
  // Follows directly on Settings' twelve methods, which end at slot 14, so this is slot 15 and
  // put_AreBrowserAcceleratorKeysEnabled is slot 24. A method added to Settings would shift all of
  // these.
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

struct WebMessageReceivedEventArgs : IUnknown {
  // Strings returned through an LPWSTR* in these interfaces are allocated by the control, and the
  // caller frees them with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string. For a page that posts the string hi,
  // this gives hi, while get_WebMessageAsJson gives it with its JSON quotes, "hi".
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  // Takes effect only if called before the handler's Invoke returns, as the navigation goes on
  // from there.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  // Every release of the control has this slot. Its body, which fails, serves
  // an implementation that leaves it out; the shell then knows its navigation
  // by the address alone.
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) {
    *id = 0;
    // The id has been set to 0 by now, so a caller that reads it despite the failure finds a
    // defined value. Being the one method here with a body, it must keep its place after
    // put_Cancel like any other slot.
    return E_NOTIMPL;
  }
};

struct NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(IUnknown**) = 0;
  // With TRUE and no window given to put_NewWindow, the request ends there and no browser window
  // opens. Left unset, the control opens a window of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

struct ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

struct PermissionRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_State(int state) = 0;
};

// The event handlers share one shape: Invoke(sender, args).
template <class Args>
struct EventHandler : IUnknown {
  // Both pointers are lent for the call. Each Args makes a distinct type, which is what lets iidOf
  // give every event its own identifier although the tables look alike.
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, Args* args) = 0;
};
using WebMessageReceivedHandler = EventHandler<WebMessageReceivedEventArgs>;
using NavigationStartingHandler = EventHandler<NavigationStartingEventArgs>;
using NewWindowRequestedHandler = EventHandler<NewWindowRequestedEventArgs>;
using PermissionRequestedHandler = EventHandler<PermissionRequestedEventArgs>;
using ProcessFailedHandler = EventHandler<ProcessFailedEventArgs>;

// The add-script handler's text is the script's id; the execute-script
// handler's is the script's result as JSON.
template <int Kind>
struct ScriptCompletedHandler : IUnknown {
  // Kind isn't used in the table; it only makes two types out of one shape. Without it both script
  // handlers would be the same type, and iidOf couldn't have a specialisation for each.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR text) = 0;
};
using AddScriptCompletedHandler = ScriptCompletedHandler<0>;
using ExecuteScriptCompletedHandler = ScriptCompletedHandler<1>;

struct WebView : IUnknown {
  // Slot 3, after IUnknown's. The settings are shared by the whole WebView, and a change to them
  // generally counts from the next navigation, so they are best set before loading a document.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(PermissionRequestedHandler*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken) = 0;
  // Declared as plain IUnknown, so the compiler won't object to a wrong handler here; the object
  // must be a ProcessFailedHandler.
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* processFailedHandler, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken) = 0;
  // Applies to documents created afterwards, not to the one already loaded, and is registered
  // asynchronously: until the handler has heard of success, a navigation may begin without the
  // script. The id the handler gets is what RemoveScriptToExecuteOnDocumentCreated takes.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, AddScriptCompletedHandler*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // Runs once, in the document loaded now, and isn't repeated after a navigation.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ExecuteScriptCompletedHandler*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The text must be valid JSON, and the page receives the parsed value: {"a":1} arrives as an
  // object here, but as seven characters of text through PostWebMessageAsString.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // Slot 44. To call a method further on, first declare remove_NewWindowRequested and whatever
  // else stands between, in the control's order.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler*, EventToken*) = 0;
};

// The identifier of each interface we implement or ask for.
template <class Interface> constexpr const GUID& iidOf();
// The general template has no body, so asking for the identifier of a type not listed here fails
// to build. Being constexpr, the specialisations are inline and may be included in several
// sources; each source has its own copy of the constants, so compare identifiers by value, not by
// address.
template <> constexpr const GUID& iidOf<Environment>() { return environmentIid; }
template <> constexpr const GUID& iidOf<Controller>() { return controllerIid; }
template <> constexpr const GUID& iidOf<Controller2>() { return controller2Iid; }
template <> constexpr const GUID& iidOf<WebView>() { return webviewIid; }
template <> constexpr const GUID& iidOf<Settings>() { return settingsIid; }
template <> constexpr const GUID& iidOf<Settings3>() { return settings3Iid; }
template <> constexpr const GUID& iidOf<ProcessFailedEventArgs>() { return processFailedArgsIid; }
template <> constexpr const GUID& iidOf<WebMessageReceivedEventArgs>() { return webMessageArgsIid; }
template <> constexpr const GUID& iidOf<NavigationStartingEventArgs>() { return navigationArgsIid; }
template <> constexpr const GUID& iidOf<NewWindowRequestedEventArgs>() { return newWindowArgsIid; }
template <> constexpr const GUID& iidOf<PermissionRequestedEventArgs>() { return permissionArgsIid; }
// From here on the types are ones we implement: the control asks such an object for this
// identifier, and its QueryInterface must recognise it as well as IUnknown's.
template <> constexpr const GUID& iidOf<EnvironmentCompletedHandler>() { return environmentCompletedIid; }
template <> constexpr const GUID& iidOf<ControllerCompletedHandler>() { return controllerCompletedIid; }
template <> constexpr const GUID& iidOf<WebMessageReceivedHandler>() { return webMessageReceivedIid; }
template <> constexpr const GUID& iidOf<NavigationStartingHandler>() { return navigationStartingIid; }
template <> constexpr const GUID& iidOf<NewWindowRequestedHandler>() { return newWindowRequestedIid; }
template <> constexpr const GUID& iidOf<PermissionRequestedHandler>() { return permissionRequestedIid; }
template <> constexpr const GUID& iidOf<ProcessFailedHandler>() { return processFailedIid; }
template <> constexpr const GUID& iidOf<AddScriptCompletedHandler>() { return addScriptCompletedIid; }
template <> constexpr const GUID& iidOf<ExecuteScriptCompletedHandler>() { return executeScriptCompletedIid; }

// The entry both the loader library and the runtime's client library export.
using CreateEnvironmentWithOptions = HRESULT(STDMETHODCALLTYPE*)(LPCWSTR browserFolder, LPCWSTR userDataFolder,
                                                                  IUnknown* options,
                                                                  EnvironmentCompletedHandler* handler);
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(bool checkRuntimeType, int runtimeType,
                                                               LPCWSTR userDataFolder, IUnknown* options,
                                                               EnvironmentCompletedHandler* handler);

}  // namespace webview2
