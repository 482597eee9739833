/* The messages between the host and its web-process extension (C and C++). */
#pragma once

/* Host to page: "which process are you?"; the reply carries the web
   process's id as a uint32. */
static const char kWebProcessIdMessage[] = "plexa:web-process-id";
