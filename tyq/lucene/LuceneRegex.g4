// Lucene-style regular expressions, as rules and filter lists write them.
// The build runs the ANTLR tool over this file (C++ target, no listener, no
// visitor); the generated LuceneRegexLexer and LuceneRegexParser live in the
// build tree only. The translator to PCRE reads the labelled alternatives.
//
// Token types follow the order in which the literals first appear in the
// parser rules, then the lexer rules; rule indexes follow the order of the
// parser rules. The translator and its tests rely on both: do not reorder.
// No token is skipped: a space is an ordinary character of the pattern.
grammar LuceneRegex;

singleRegExp
    : regExp EOF
    ;

// The first alternative binds tightest: '|' before '&', both looser than
// concatenation, both left-associative.
regExp
    : left=regExp op='|' right=regExp   # UnionExp
    | left=regExp op='&' right=regExp   # InterExp
    | repeatTest+                       # ConcatExp
    ;

repeatTest
    : repeatTest repeatSuffix           # RepeatExp
    | complTest                         # RepeatTest_
    ;

repeatSuffix
    : '\u003F'                          # OptionalRepeat
    | '*'                               # AtLeastZero
    | '+'                               # AtLeastOne
    | '{' n=number '}'                  # ExactlyN
    | '{' min=number ',' '}'            # AtLeastN
    | '{' min=number ',' max=number '}' # BetweenMandN
    ;

complTest
    : op='~' complTest                  # ComplExp
    | charClassTest                     # ComplTest_
    ;

charClassTest
    : '[' negated='^'? leadingDash='-'? charClass+ ']'  # CharClassExp
    | simpleExp                                          # CharClassTest_
    ;

charClass
    : from=charExp '-' to=charExp       # CharRange
    | charExp                           # CharClass_
    ;

simpleExp
    : '@'                               # AnyStr
    | '.'                               # AnyChar
    | QUOTED_STR                        # QuotedStr
    | '(' regExp ')'                    # Group
    | '<' min=number '-' max=number '>' # Interval
    | '#'                               # EmptySet
    | charExp                           # SimpleExp_
    ;

charExp
    : ESCAPED_CHAR                      # EscapedChar
    | (DEFAULT_CHAR | number | ',')     # UnescapedChar
    ;

number
    : DIGITS
    ;

DIGITS
    : [0-9]+
    ;

// Nothing inside is an escape: the first double quote closes it.
QUOTED_STR
    : '"' .*? '"'
    ;

ESCAPED_CHAR
    : '\\' .
    ;

DEFAULT_CHAR
    : ~["\\]
    ;
