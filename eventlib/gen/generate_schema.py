#!/usr/bin/env python3
"""Generates the rows of the typed event schema from eventlib/ruleview/event_schema.txt.

Usage: generate_schema.py <event_schema.txt> <output .inc>

The description (its grammar is at the top of the text file) is parsed into
one field tree per document; every document becomes an array of rows in
pre-order, {depth, shape, kind, name}, which EventLib::BuildEventSchema turns
into type trees, and every category line one entry naming its document.
A field declared twice, an addition to an object that does not exist, or an
unknown group or type word stops the build with a message.
"""
import sys

KINDS = {'bool': 0, 'double': 1, 'int': 3, 'uint': 4, 'string': 5}


class Fail(Exception):
    pass


class Parser:
    def __init__(self, text, groups):
        self.text, self.pos, self.groups = text, 0, groups

    def peek(self, word):
        return self.text.startswith(word, self.pos)

    def take(self, word):
        if not self.peek(word):
            raise Fail('expected %r at %r' % (word, self.text[self.pos:self.pos + 40]))
        self.pos += len(word)

    def name(self):
        start = self.pos
        while self.pos < len(self.text) and self.text[self.pos] not in ' {[()=,}':
            self.pos += 1
        if start == self.pos:
            raise Fail('expected a field name at %r' % self.text[start:start + 40])
        return self.text[start:self.pos]

    def fields(self):
        # A list of (name, node, addition) in declaration order.
        out = [self.field()]
        while self.peek(', '):
            self.take(', ')
            out.append(self.field())
        return out

    def body(self):
        self.take('{')
        addition = self.peek('+ ')
        if addition:
            self.take('+ ')
        items = self.fields()
        self.take('}')
        return items, addition

    def field(self):
        name = self.name()
        if self.peek(' ('):
            self.take(' (')
            word = self.name()
            if self.peek('[]'):
                self.take('[]')
                word += '[]'
            self.take(')')
            array = word.endswith('[]')
            if word.rstrip('[]') not in KINDS:
                raise Fail('unknown type %r of %s' % (word, name))
            return name, ('a' if array else 's', KINDS[word.rstrip('[]')]), False
        if self.peek(' = '):
            self.take(' = ')
            group = self.name()
            array = self.peek('[]')
            if array:
                self.take('[]')
            if group not in self.groups:
                raise Fail('unknown group %s' % group)
            return name, ('A' if array else 'o', self.groups[group]), False
        if self.peek('[]'):
            self.take('[]')
            items, addition = self.body()
            return name, ('A', items), addition
        items, addition = self.body()
        return name, ('o', items), addition

    def end(self):
        if self.pos != len(self.text):
            raise Fail('unexpected text %r' % self.text[self.pos:self.pos + 40])


def merge(tree, items, where):
    for name, (shape, value), addition in items:
        here = where + '.' + name if where else name
        if addition:
            if name not in tree or tree[name][0] != shape:
                raise Fail('addition to a missing object ' + here)
            merge(tree[name][1], value, here)
            continue
        if name in tree:
            raise Fail('field declared twice: ' + here)
        if shape in 'oA':
            child = {}
            merge(child, value, here)
            tree[name] = (shape, child)
        else:
            tree[name] = (shape, value)


def rows(tree, depth, out):
    for name in sorted(tree, key=lambda n: n.encode()):
        shape, value = tree[name]
        kind = value if shape in 'sa' else 2
        out.append((depth, shape, kind, name))
        if shape in 'oA':
            rows(value, depth + 1, out)


def main():
    source, target = sys.argv[1], sys.argv[2]
    groups, docs, categories = {}, {}, []
    for number, line in enumerate(open(source, encoding='utf-8'), 1):
        line = line.rstrip('\n')
        if not line.strip() or line.startswith('#'):
            continue
        try:
            word, rest = line.split(' ', 1)
            if word == 'category':
                names, event_type, doc = rest.split()
                categories.append((names.split(','), int(event_type), doc))
                docs.setdefault(doc, {})
            elif word == 'group':
                name, text = rest.split(': ', 1)
                parser = Parser(text, groups)
                groups[name] = parser.fields()
                parser.end()
            elif word == 'fields':
                targets, text = rest.split(': ', 1)
                parser = Parser(text, groups)
                items = parser.fields()
                parser.end()
                for doc in (docs if targets == '*' else targets.split(',')):
                    if doc not in docs:
                        raise Fail('unknown document ' + doc)
                    merge(docs[doc], items, '')
            else:
                raise Fail('unknown line kind ' + word)
        except Fail as error:
            sys.exit('%s:%d: %s' % (source, number, error))
    out = ['// Generated by eventlib/gen/generate_schema.py; do not edit.']
    order = list(docs)
    for index, doc in enumerate(order):
        table = []
        rows(docs[doc], 0, table)
        out.append('constexpr SchemaRow kDocument%d[] = {' % index)
        for depth, shape, kind, name in table:
            out.append('    {%d, \'%s\', %d, "%s"},' % (depth, shape, kind, name))
        out.append('};')
    out.append('constexpr SchemaDocument kDocuments[] = {')
    for index, doc in enumerate(order):
        out.append('    {kDocument%d, std::size(kDocument%d)},' % (index, index))
    out.append('};')
    out.append('constexpr SchemaCategory kCategories[] = {')
    for names, event_type, doc in categories:
        for name in names:
            out.append('    {"%s", %d, %d},' % (name, event_type, order.index(doc)))
    out.append('};')
    text = '\n'.join(out) + '\n'
    try:
        if open(target, encoding='utf-8').read() == text:
            return
    except OSError:
        pass
    with open(target, 'w', encoding='utf-8') as f:
        f.write(text)


if __name__ == '__main__':
    main()
