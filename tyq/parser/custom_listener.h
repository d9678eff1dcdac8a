// The error listener of the query-language recognizers lives with the
// Lucene-regex library, the lowest library that runs a generated parser;
// this header keeps the parser's include path.
#pragma once

#include "tyq/lucene/custom_listener.h"
