#!/usr/bin/env python3
"""An independent model of the sequencer's rules and of the lineage checks.

Reads a case file on stdin and writes, for every event, the matches of
every rule, so that the engine's answers can be compared line by line.

Input lines:
  rule seq <key:pid|none> <maxspan ticks> <until type:name|-> <type:name> <type:name>...
  rule anc <child|descendant|event> <subquery type:name>
      (the rule: "process where <kind> of [<subquery>]")
  event <type> <name> <pid> <ppid> <kind> <timestamp>
  case (a new stream: every rule is dropped; echoed as "case <number>")
A name of "*" matches every name. Output: one line per match,
"<event index> <rule index> <event indexes of the chain>".
"""
import sys

START, FORK, EXEC, RUNNING, END, OTHER = range(6)
NONE = None


def term_matches(spec, event):
    etype, name = spec.split(':', 1)
    return event['type'] == etype and (name == '*' or event['name'] == name)


class SequenceRule:
    def __init__(self, words):
        self.by_pid = words[0] == 'pid'
        self.maxspan = int(words[1])
        self.until = None if words[2] == '-' else words[2]
        self.terms = words[3:]
        # Per stage: key -> (events, expiry).
        self.stages = [dict() for _ in self.terms]

    def key(self, event):
        return (event['pid'],) if self.by_pid else ()

    def feed(self, index, event):
        key = self.key(event)
        if self.until and term_matches(self.until, event):
            for stage in self.stages:
                stage.pop(key, None)
        if self.maxspan:
            # A partial sequence is held one span past its expiry, for
            # events that arrive behind newer ones.
            before = max(event['ts'] - self.maxspan, 0)
            for stage in self.stages:
                for k in [k for k, (_, expiry) in stage.items() if expiry < before]:
                    del stage[k]
        done = None
        n = len(self.terms)
        for i in range(n - 1, 0, -1):
            previous = self.stages[i - 1]
            in_span = key in previous and (not self.maxspan or event['ts'] <= previous[key][1])
            if in_span and term_matches(self.terms[i], event):
                events, expiry = previous.pop(key)
                chain = events + [index]
                if i == n - 1:
                    done = chain
                else:
                    self.stages[i][key] = (chain, expiry)
        if term_matches(self.terms[0], event):
            expiry = event['ts'] + self.maxspan if self.maxspan else 2**64 - 1
            self.stages[0][key] = ([index], expiry)
        return [done] if done else []


class LineageRule:
    def __init__(self, words):
        self.kind = words[0]
        self.subquery = words[1]
        self.matched = set()
        self.related = set()
        self.pending = 0

    def update(self, event):
        pid, ppid, kind = event['pid'], event['ppid'], event['kind']
        if pid == 0:
            return
        if self.pending:
            self.matched.discard(self.pending)
            self.related.discard(self.pending)
            self.pending = 0
        m, r = self.matched, self.related
        if kind == END:
            self.pending = pid
        elif self.kind == 'event':
            if kind in (START, FORK, EXEC, RUNNING):
                r.discard(pid)
        elif kind == FORK:
            m.discard(pid)
            r.discard(pid)
            if ppid in m:
                m.add(pid)
            if ppid in r:
                r.add(pid)
        elif kind == START or (kind == RUNNING and self.kind == 'descendant'):
            m.discard(pid)
            r.discard(pid)
            if ppid in m or (self.kind == 'descendant' and ppid in r):
                r.add(pid)
        elif kind == EXEC:
            if self.kind == 'child':
                r.discard(pid)
                if pid in m:
                    r.add(pid)
                    m.discard(pid)
            elif pid in m:
                r.add(pid)
        if term_matches(self.subquery, event):
            (r if self.kind == 'event' else m).add(pid)

    def feed(self, index, event):
        self.update(event)
        if event['type'] == 'process' and event['pid'] in self.related:
            return [[index]]
        return []


def main():
    rules, out, index, cases = [], [], 0, 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == 'case':
            cases += 1
            rules, index = [], 0
            out.append('case %d' % cases)
            continue
        if words[0] == 'rule':
            rules.append(SequenceRule(words[2:]) if words[1] == 'seq' else LineageRule(words[2:]))
            continue
        event = {'type': words[1], 'name': words[2], 'pid': int(words[3]),
                 'ppid': int(words[4]), 'kind': int(words[5]), 'ts': int(words[6])}
        for number, rule in enumerate(rules):
            for chain in rule.feed(index, event):
                out.append('%d %d %s' % (index, number, ' '.join(map(str, chain))))
        index += 1
    sys.stdout.write('\n'.join(out) + ('\n' if out else ''))


if __name__ == '__main__':
    main()
