import { describe, expect, it } from 'vitest';
import { renderMarkdown } from '../../src/primitives';

describe('renderMarkdown', () => {
  it.each([
    ['one word in asterisks', 'a *word* here', '<p>a <em>word</em> here</p>'],
    ['underscores inside a name', 'call snake_case_name now', '<p>call snake_case_name now</p>'],
    ['underscore emphasis', 'an _aside_ here', '<p>an <em>aside</em> here</p>'],
    ['strong', 'be **bold** now', '<p>be <strong>bold</strong> now</p>'],
    ['a marker before a blank opens nothing', 'a * b * c', '<p>a * b * c</p>'],
    ['strong emphasis', 'a ***word*** b', '<p>a <em><strong>word</strong></em> b</p>'],
    ['an asterisk inside strong text', '**bold *it* here**', '<p>**bold <em>it</em> here**</p>'],
    ['a closing marker before another', '*a** b', '<p>*a** b</p>'],
    ['a numbered list in Persian digits', '۱. یک\n۲. دو', '<ol><li>یک</li><li>دو</li></ol>'],
    ['a marker after a letter beyond the basic plane', '𝐀*b* 𠀀_c_', '<p>𝐀*b* 𠀀_c_</p>'],
    ['a marker after an accent that is no part of a word', 'e\u0301_x_ ‿*y*', '<p>e\u0301<em>x</em> ‿<em>y</em></p>'],
    ['a marker after a vowel sign', 'नमस्ते_x_', '<p>नमस्ते_x_</p>'],
    ['a closing marker before a letter', '*ab*c', '<p>*ab*c</p>'],
    ['lines of one paragraph', 'one\ntwo\r\nthree', '<p>one<br>two<br>three</p>'],
    ['paragraphs', 'one\n\n  two  ', '<p>one</p><p>two</p>'],
    ['headings', '# Title\n###### Small\n####### Not', '<h1>Title</h1><h6>Small</h6><p>####### Not</p>'],
    ['an unordered list', '- a\n* b\n• c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['a list kind change', '1. a\n2. b\n- c', '<ol><li>a</li><li>b</li></ol><ul><li>c</li></ul>'],
    ['a paragraph after a list', '- a\ntext', '<ul><li>a</li></ul><p>text</p>'],
    ['a quote', '> quoted *text*\n> more\nafter', '<blockquote><p>quoted <em>text</em><br>more</p></blockquote><p>after</p>'],
    ['fenced code, untouched', '```js\n  a < *b*\n```', '<pre><code>  a &lt; *b*</code></pre>'],
    ['an unclosed fence', 'x\n```\ncode', '<p>x</p><pre><code>code</code></pre>'],
    ['a code span', 'use `**x**` here', '<p>use <code>**x**</code> here</p>'],
    ['two backticks together', 'a `` b', '<p>a `` b</p>'],
    ['a link', 'see [the site](https://example.com/a?b=1&c=2)', '<p>see <a href="https://example.com/a?b=1&amp;c=2">the site</a></p>'],
    ['a mail link', '[write](mailto:a@x.com)', '<p><a href="mailto:a@x.com">write</a></p>'],
    ['a link target with a blank', '[x](https://a b)', '<p>[x](https://a b)</p>'],
    ['a link to another scheme', '[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
    ['an empty link label', '[](https://x.com)', '<p>[](https://x.com)</p>'],
    ['markup in a link target', '[x](https://x.com/_a_/**b**)', '<p><a href="https://x.com/_a_/**b**">x</a></p>'],
    ['markup the user typed', '<img src=x onerror="y">', '<p>&lt;img src=x onerror=&quot;y&quot;&gt;</p>'],
    ['a bracket inside a label', '[a [b](https://x.com) c', '<p><a href="https://x.com">a [b</a> c</p>'],
    ['a link after a failed one', '[a](ftp://x) [b](http://y.org)', '<p>[a](ftp://x) <a href="http://y.org">b</a></p>'],
    ['two links sharing no target', '[a](https://x.com [b](https://y.com)', '<p>[a](https://x.com <a href="https://y.com">b</a></p>'],
    ['a target ended by a blank', '[a](https://x.com\u00a0)', '<p>[a](https://x.com\u00a0)</p>'],
    ['a marker before a next-line character', 'a *\u0085x* b', '<p>a *\u0085x* b</p>'],
    ['a marker before a byte order mark', 'a _\ufeffx_ b', '<p>a <em>\ufeffx</em> b</p>'],
    ['a target ended by a next-line character', '[a](https://x.com\u0085y)', '<p>[a](https://x.com\u0085y)</p>'],
    ['a byte order mark inside a target', '[a](https://x.com/\ufeff)', '<p><a href="https://x.com/\ufeff">a</a></p>'],
    ['a scheme alone', '[a](mailto:)', '<p>[a](mailto:)</p>'],
    ['separators pasted inside lines', '# A\u2028B\n- c\u2029d\n1. e\u2028f\n**g\u2028h**', '<h1>A\u2028B</h1><ul><li>c\u2029d</li></ul><ol><li>e\u2028f</li></ol><p><strong>g\u2028h</strong></p>'],
    ['separators and other white space at line edges', '\u2028> quoted\u2028\n\u000b- item\u3000\n\u0085# Title', '<blockquote><p>quoted</p></blockquote><ul><li>item</li></ul><h1>Title</h1>'],
    ['a lone carriage return inside a line', 'a\rb', '<p>a\rb</p>'],
    ['a code span in a target', '[a](https://x.com/`b`)', '<p>[a](https://x.com/<code>b</code>)</p>'],
    ['a code span after a link', '[a](https://x.com) `b` [c](https://y.com)', '<p><a href="https://x.com">a</a> <code>b</code> <a href="https://y.com">c</a></p>'],
    ['an asterisk in a link label', '*a [b*](https://x.com) c',
      '<p>*a <a href="https://x.com">b*</a> c</p>'],
    ['bold ending in a link label', '**a [b**](https://x.com)',
      '<p>**a <a href="https://x.com">b**</a></p>'],
    ['emphasis inside a link label', '[a *b* **c** `d`](https://x.com)',
      '<p><a href="https://x.com">a <em>b</em> <strong>c</strong> <code>d</code></a></p>'],
    ['emphasis around a link', '*see [a](https://x.com)*',
      '<p><em>see <a href="https://x.com">a</a></em></p>'],
    ['underscores crossing bold text', '_a **b_ c**', '<p>_a <strong>b_ c</strong></p>'],
    ['underscores crossing italic text', '_a *b_ c*', '<p>_a <em>b_ c</em></p>'],
  ])('%s', (_what, text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });

  it('stops nesting quotes at 32 levels and keeps the rest as text', () => {
    const html = renderMarkdown(`${'>'.repeat(40)} deep\n${'>'.repeat(40)} line`);
    expect(html.match(/<blockquote>/g)).toHaveLength(32);
    expect(html).toContain(`<blockquote><p>${'&gt;'.repeat(8)} deep<br>${'&gt;'.repeat(8)} line</p></blockquote>`);
    expect(html.endsWith('</blockquote>'.repeat(32))).toBe(true);
  });

  it('reads lines full of unfinished links once', () => {
    const blanks = ' \u2028'.repeat(500_000);
    expect(renderMarkdown(`a${blanks}b`)).toBe(`<p>a${blanks}b</p>`);
    const brackets = '[a'.repeat(200_000);
    expect(renderMarkdown(brackets)).toBe(`<p>${brackets}</p>`);
    const targets = '[a](https://x'.repeat(50_000);
    expect(renderMarkdown(targets)).toBe(`<p>${targets}</p>`);
    const spans = '[a](https://x`b` '.repeat(50_000);
    expect(renderMarkdown(spans)).toBe(`<p>${'[a](https://x<code>b</code> '.repeat(50_000).trimEnd()}</p>`);
    const mixed = `${'[a](https://x'.repeat(50_000)} [ok](https://y.org)`;
    expect(renderMarkdown(mixed).endsWith(' <a href="https://y.org">ok</a></p>')).toBe(true);
  });

  it('writes only its own elements, each closed where it was opened, whatever the text', () => {
    const allowed = new Set(['p', 'br', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li']);
    for (const name of ['blockquote', 'pre', 'code', 'a', 'strong', 'em']) allowed.add(name);
    const pieces = ['*', '**', '_', '`', '[', ']', '(', ')', '](https://x.org)', '](https://x.org'];
    pieces.push('mailto:a@b.c', '<', '>', '"', '&', 'a', ' ', '\n', '> ', '- ', '# ', '```');
    pieces.push('\u0000', '\u0001', '1');
    let seed = 7;
    const next = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed;
    };
    for (let round = 0; round < 4000; round += 1) {
      let text = '';
      for (let length = next() % 24; length > 0; length -= 1) {
        text += pieces[next() % pieces.length];
      }
      const html = renderMarkdown(text);
      const open: string[] = [];
      for (const [, closing, name, rest] of html.matchAll(/<(\/?)([a-z0-9]+)([^>]*)>/g)) {
        expect([text, name, allowed.has(name)]).toEqual([text, name, true]);
        if (name === 'br') continue;
        if (closing) expect([text, open.pop()]).toEqual([text, name]);
        else {
          const link = /^ href="(https?:\/\/|mailto:)[^"\s<>]+"$/;
          expect([text, name === 'a' ? link.test(rest) : rest === '']).toEqual([text, true]);
          open.push(name);
        }
      }
      expect([text, open]).toEqual([text, []]);
    }
  });

  it('renders thousands of nested quotes without running out of stack', () => {
    const html = renderMarkdown(`${'>'.repeat(5000)} x`);
    expect(html.match(/<blockquote>/g)).toHaveLength(32);
  });
});
