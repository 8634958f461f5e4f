"""Open pages of the built site in headless Chromium and check what a reader would see.

    python docs/check_pages.py [docs/_build/html]

Serves the built site on a loopback port and opens the front page, one user-guide page
and the gallery. Fails (exit status 1, naming page and problem) unless every <img> on them
loaded (naturalWidth > 0) and no page logged a console error (SEVERE). Uses Debian's
chromium and chromium-driver.
"""

from __future__ import annotations

import functools
import http.server
import pathlib
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, cast

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

PAGES = ["index.html", "user_guide/detector.html", "auto_examples/index.html"]
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
LOAD_SECONDS = 30

# Every image scrolled into view (lazy images load only then), then its state once all
# have settled: [src, complete, naturalWidth].
_IMAGES = """
const images = Array.from(document.images);
for (const image of images) { image.loading = "eager"; image.scrollIntoView(); }
return images.map(image => [image.currentSrc || image.src, image.complete, image.naturalWidth]);
"""


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


@contextmanager
def _served(root: pathlib.Path) -> Iterator[str]:
    """The folder on a free loopback port, for as long as the block runs."""
    handler = functools.partial(_QuietHandler, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


def _browser() -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1024"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(options=options, service=Service(executable_path=CHROMEDRIVER))


Image = tuple[str, bool, int]


def _images_settled(driver: webdriver.Chrome) -> list[Image] | bool:
    images = [cast(Image, tuple(image)) for image in driver.execute_script(_IMAGES)]
    return images if all(complete for _, complete, _ in images) else False


def check_page(driver: webdriver.Chrome, url: str) -> list[str]:
    """The problems of one page: images that did not load, console errors."""
    driver.get(url)
    WebDriverWait(driver, LOAD_SECONDS).until(lambda d: d.execute_script("return document.readyState") == "complete")
    images = cast(list[Image], WebDriverWait(driver, LOAD_SECONDS).until(_images_settled))
    problems = [f"image did not load: {src}" for src, _, width in images if not width]
    if not images and url.endswith(("index.html", "detector.html")):
        problems.append("no images on the page")
    log: list[dict[str, Any]] = driver.get_log("browser")  # type: ignore[no-untyped-call]
    problems += [f"console error: {entry['message']}" for entry in log if entry["level"] == "SEVERE"]
    print(f"check_pages: {url}: {len(images)} images, {len(problems)} problems")
    return problems


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1] if len(argv) > 1 else "docs/_build/html").resolve()
    missing = [page for page in PAGES if not (root / page).is_file()]
    if missing:
        print(f"check_pages: not built: {', '.join(missing)} under {root}", file=sys.stderr)
        return 1
    failures: list[str] = []
    with _served(root) as base:
        driver = _browser()
        try:
            for page in PAGES:
                failures += [f"{page}: {problem}" for problem in check_page(driver, base + page)]
        finally:
            driver.quit()
    for failure in failures:
        print(f"check_pages: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
