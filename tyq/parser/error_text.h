// The positioned error message of a query text lives with the Lucene-regex
// library beside the error listener that builds it; this header keeps the
// parser's include path.
#pragma once

#include "tyq/lucene/error_text.h"
