// The query language of behaviour rules and filter lists. The build runs the
// ANTLR tool over this file (C++ target, no listener, no visitor); the
// generated TyqLexer and TyqParser live in the build tree only.
//
// Token types follow the order of the lexer rules below and rule indexes the
// order of the parser rules: code elsewhere relies on both, so new rules go
// at the end of their section.
grammar Tyq;

singleStatement
    : statement EOF
    ;

singleExpression
    : expression EOF
    ;

// Tokens after a complete statement are left unread on purpose.
statement
    : query pipe*
    ;

query
    : sequence
    | join
    | eventFilter
    ;

sequenceParams
    : WITH MAXSPAN ASGN timeUnit
    ;

sequence
    : SEQUENCE (by=joinKeys sequenceParams? | sequenceParams byAfterWith=joinKeys?)?
      sequenceTerm sequenceTerm+ (UNTIL until=sequenceTerm)?
    ;

join
    : JOIN by=joinKeys? joinTerm joinTerm+ (UNTIL until=joinTerm)?
    ;

pipe
    : PIPE kind=IDENTIFIER (booleanExpression (COMMA booleanExpression)*)?
    ;

joinKeys
    : BY expression (COMMA expression)*
    ;

joinTerm
    : subquery by=joinKeys?
    ;

sequenceTerm
    : subquery by=joinKeys? (WITH withKey=IDENTIFIER ASGN withValue=INTEGER_VALUE)?
      (AS alias=IDENTIFIER)?
    ;

subquery
    : LB eventFilter RB
    ;

eventFilter
    : (ANY | event=eventValue) WHERE expression
    ;

expression
    : booleanExpression
    ;

booleanExpression
    : NOT booleanExpression                                        # logicalNot
    | relationship=IDENTIFIER OF subquery                          # processCheck
    | valueExpression                                              # booleanDefault
    | left=booleanExpression op=AND right=booleanExpression        # logicalBinary
    | left=booleanExpression op=OR right=booleanExpression         # logicalBinary
    ;

valueExpression
    : operatorExpression                                                     # valueExpressionDefault
    | left=operatorExpression op=comparisonOperator right=operatorExpression # comparison
    ;

operatorExpression
    : primaryExpression                                                        # operatorExpressionDefault
    | primaryExpression NOT? op=(IN | IN_I) LP expression (COMMA expression)* RP # inSet
    | primaryExpression op=stringPredicateOperator
      (constant | LP constant (COMMA constant)* RP)                            # stringPredicate
    | op=(MINUS | PLUS) operatorExpression                                     # arithmeticUnary
    | left=operatorExpression op=(ASTERISK | SLASH | PERCENT)
      right=operatorExpression                                                 # arithmeticBinary
    | left=operatorExpression op=(PLUS | MINUS) right=operatorExpression       # arithmeticBinary
    ;

stringPredicateOperator
    : LIKE
    | LIKE_I
    | REGEX
    | REGEX_I
    | COLON
    ;

primaryExpression
    : constant                 # constantDefault
    | functionExpression       # function
    | qualifiedName            # dereference
    | LP expression RP         # parenthesizedExpression
    ;

functionExpression
    : name=functionName LP (expression (COMMA expression)*)? RP
    ;

functionName
    : IDENTIFIER
    | INSENSITIVE_IDENTIFIER
    ;

constant
    : NULL_LITERAL             # nullLiteral
    | number                   # numericLiteral
    | booleanValue             # booleanLiteral
    | string                   # stringLiteral
    ;

comparisonOperator
    : EQ
    | NEQ
    | LT
    | LTE
    | GT
    | GTE
    ;

booleanValue
    : TRUE_LITERAL
    | FALSE_LITERAL
    ;

qualifiedName
    : base=qualifiedName DOT field=identifier                  # attribute
    | base=qualifiedName LB index=INTEGER_VALUE RB             # arrayIndex
    | field=identifier                                         # rootAttribute
    | name=VARIABLE                                            # variable
    ;

identifier
    : IDENTIFIER
    | QUOTED_IDENTIFIER
    ;

timeUnit
    : number unit=IDENTIFIER?
    ;

number
    : DECIMAL_VALUE            # decimalLiteral
    | INTEGER_VALUE            # integerLiteral
    ;

string
    : STRING
    ;

eventValue
    : IDENTIFIER
    ;

// Keywords and literals match in lower case only.
AND: 'and';
ANY: 'any';
AS: 'as';
BY: 'by';
IN: 'in';
IN_I: 'in~';
JOIN: 'join';
LIKE: 'like';
LIKE_I: 'like~';
REGEX: 'regex';
REGEX_I: 'regex~';
MAXSPAN: 'maxspan';
NOT: 'not';
OF: 'of';
OR: 'or';
SEQUENCE: 'sequence';
UNTIL: 'until';
WHERE: 'where';
WITH: 'with';
FALSE_LITERAL: 'false';
NULL_LITERAL: 'null';
TRUE_LITERAL: 'true';

COLON: ':';
ASGN: '=';
EQ: '==';
NEQ: '!=';
LT: '<';
LTE: '<=';
GT: '>';
GTE: '>=';
PLUS: '+';
MINUS: '-';
ASTERISK: '*';
SLASH: '/';
PERCENT: '%';
DOT: '.';
COMMA: ',';
LB: '[';
RB: ']';
LP: '(';
RP: ')';
PIPE: '|';

fragment HEX_DIGIT
    : [0-9A-Fa-f]
    ;

// \u takes the braced form only; the visitor decodes and checks escapes.
fragment STRING_ESCAPE
    : '\\' ~[\t\n\ru]
    | '\\' 'u{' HEX_DIGIT+ '}'
    ;

fragment UNESCAPED_CHAR
    : ~[\t\n\r"\\]
    ;

// The token text keeps the quotes and escapes as written.
STRING
    : '"' (STRING_ESCAPE | UNESCAPED_CHAR)* '"'
    | '"' '"' '"' ~[\t\n\r]*? '"' '"' '"' '"'? '"'?
    | '\'' ('\\' ["'\\bfnrt] | ~[\n\r'\\])* '\''
    | '?' '"' ('\\' '"' | ~[\t\n\r"])* '"'
    | '?' '\'' ('\\' '\'' | ~[\t\n\r'])* '\''
    ;

INTEGER_VALUE
    : DIGIT+
    ;

DECIMAL_VALUE
    : DIGIT+ DOT DIGIT*
    | DOT DIGIT+
    | DIGIT+ (DOT DIGIT*)? EXPONENT
    | DOT DIGIT+ EXPONENT
    ;

IDENTIFIER
    : (LETTER | '@' | '_') (LETTER | DIGIT | '_')*
    ;

INSENSITIVE_IDENTIFIER
    : (LETTER | '@' | '_') (LETTER | DIGIT | '_')* '~'
    ;

VARIABLE
    : '$' LETTER (LETTER | DIGIT | '_')*
    ;

QUOTED_IDENTIFIER
    : '`' (~'`' | '``')* '`'
    ;

fragment EXPONENT
    : [Ee] [+-]? DIGIT+
    ;

fragment DIGIT
    : [0-9]
    ;

fragment LETTER
    : [A-Za-z]
    ;

LINE_COMMENT
    : '//' ~[\n\r]* '\r'? '\n'? -> channel(HIDDEN)
    ;

// Bracketed comments nest.
BRACKETED_COMMENT
    : '/*' (BRACKETED_COMMENT | .)*? '*/' -> channel(HIDDEN)
    ;

WS
    : [ \t\n\r]+ -> channel(HIDDEN)
    ;
