/* The messages between the host and its web-process extension (C and C++). */
#pragma once

/* Page to host, unasked, as the page is created in its process (before any
   script of the page runs): the web process's id as a uint32. No reply. */
static const char kWebProcessStartedMessage[] = "plexa:web-process-started";

/* Page to host: a command from the top frame of a page, (s command,
   s arguments as JSON text, s the frame's URI as WebKit knows it). The reply
   carries (u kind, ay body): kind 0 is JSON text, 1 bytes, 2 a rejection
   text, handed to the page script's settle(call id, kind, answer). The page
   reaches it through the function kIpcFunction, which the extension puts on
   the top frame's window object of the app's own windows (never of a child
   webview's page) and the page script takes away before any
   page script runs. */
static const char kIpcMessage[] = "plexa:ipc";

/* Host to page: a batch of events for the top frame's page script, (s the
   listeners as JSON text, s the payload texts), handed as they are to
   window.__PLEXA__.__deliver(listeners, payloads) when the page has it. No
   reply. The page's own process makes the call: asked to, WebKit would
   start a JavaScript engine in the host's process to read back an answer
   nobody reads. */
static const char kEventsMessage[] = "plexa:events";
/* The same, for a batch whose emitter waits until the page has taken it: the
   (empty) reply says the page script has been handed the batch, or that the
   page had no script to hand it to. */
static const char kEventsTakenMessage[] = "plexa:events-taken";
static const char kIpcFunction[] = "__plexa_ipc";
enum { kIpcJson = 0, kIpcBytes = 1, kIpcRejection = 2 };
