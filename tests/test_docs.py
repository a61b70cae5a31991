"""The examples in docs/*.md run and print what the pages say. Each page's ```pycon blocks run in
order as one doctest, so later examples use names that earlier ones made."""

import doctest
import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
BLOCK = re.compile(r"^```pycon\n(.*?)^```$", re.MULTILINE | re.DOTALL)
PAGES = sorted(path for path in DOCS.glob("*.md") if BLOCK.search(path.read_text()))


def test_the_reference_has_examples():
    assert DOCS / "api.md" in PAGES


@pytest.mark.parametrize("page", PAGES, ids=lambda path: path.name)
def test_examples_print_what_the_page_says(page):
    text = page.read_text()
    # One blank line closes each block's last expected output.
    source = "\n".join(block + "\n" for block in BLOCK.findall(text))
    test = doctest.DocTestParser().get_doctest(source, {}, page.name, str(page), 0)
    assert test.examples, f"no examples in {page.name}"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    result = runner.run(test, out=output.append)
    assert result.failed == 0, "".join(output)
