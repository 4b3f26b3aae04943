#!/usr/bin/python3
"""Drives the operations console in headless Chromium for the end-to-end test
(console_test.cpp), which starts ravik and the simulated units and watches
for the signal file this script writes when a unit should go silent.

Scenarios:
  open   the fleet page and a unit's page, on a listener without a token
  token  a listener with a token: refused without it, served after the form
  shot   the fleet page as a PNG (the README's screenshot)
Exit status 0: every check held; otherwise the failed check is printed."""

import argparse
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1400,1000", "--user-data-dir=" + profile):
        opts.add_argument(flag)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def wait(what, check, limit=30.0):
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the page is between two refreshes
            last = e
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what + " (last seen: " + repr(last) + ")")


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def rows(driver):
    """phone -> state of the fleet table as shown."""
    out = {}
    for tr in driver.find_elements(By.CSS_SELECTOR, "#rows tr"):
        cells = tr.find_elements(By.TAG_NAME, "td")
        out[cells[0].text] = cells[1].text
    return out


def scenario_open(driver, args):
    base = args.base
    driver.get(base + "/")
    phones = args.phone
    wait("every unit in the table", lambda: set(phones) <= set(rows(driver)))
    table = rows(driver)
    for p in phones:
        assert table[p] == "online", "unit %r is %r, not online" % (p, table[p])
    assert driver.find_element(By.ID, "open").is_displayed(), "the page does not say it is open"

    # The phone full of markup shows as its text; no element came from it.
    assert args.html_phone in table, "the phone with markup is not shown as text"
    assert not driver.find_elements(By.CSS_SELECTOR, "#rows img, #rows script, #rows b"), "a phone became markup"

    # The filter narrows the table, then widens it again.
    box = driver.find_element(By.ID, "phone")
    box.send_keys(args.filter)
    wait("the filter to narrow the table", lambda: list(rows(driver)) == [args.silent])
    box.clear()
    box.send_keys("\b")
    wait("the whole table again", lambda: set(phones) <= set(rows(driver)))
    Select(driver.find_element(By.ID, "state")).select_by_visible_text("online")
    wait("the state filter", lambda: set(rows(driver)) == set(phones))

    # A unit goes silent while the page is open: the page follows by itself.
    Select(driver.find_element(By.ID, "state")).select_by_visible_text("any")
    with open(args.signal, "w") as f:
        f.write("silence\n")
    wait("the unit to show as silent", lambda: rows(driver).get(args.silent) == "silent", limit=60)
    assert rows(driver).get(args.watch) == "online", "the other units are not online any more"
    errors = console_errors(driver)
    assert not errors, "console errors on the fleet page: %r" % errors

    # A unit's page: its last point and its frames, arriving while it is open.
    driver.find_element(By.LINK_TEXT, args.watch).click()
    wait("the unit's page", lambda: driver.find_element(By.ID, "phone").text == args.watch)
    wait("the last point", lambda: "fields" in driver.find_element(By.CSS_SELECTOR, "pre.point").text)
    point = json.loads(driver.find_element(By.CSS_SELECTOR, "pre.point").text)
    assert point["id"] == args.device, "last point of %r" % point["id"]
    first = wait("frames", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#frames tr")))
    newest = driver.find_element(By.CSS_SELECTOR, "#frames tr td.hex").text
    wait("new frames arriving", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#frames tr")) > first + 2)
    kinds = {tr.get_attribute("class") for tr in driver.find_elements(By.CSS_SELECTOR, "#frames tr")}
    assert {"request", "answer"} <= kinds, "frame kinds shown: %r" % kinds
    assert newest.startswith("01 0"), "a frame's bytes: %r" % newest
    wait("a device-log line", lambda: driver.find_elements(By.CSS_SELECTOR, "#log tr"))

    # The unit whose phone is markup has a page of its own too.
    driver.get(base + "/units/" + urllib.parse.quote(args.html_phone, safe=""))
    wait("the markup phone's page", lambda: driver.find_element(By.ID, "phone").text == args.html_phone)
    assert not driver.find_elements(By.CSS_SELECTOR, "h1 img, h1 b"), "the phone became markup on its page"
    errors = console_errors(driver)
    assert not errors, "console errors on the unit pages: %r" % errors


def status(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def replaced(element):
    """True once the page that held `element` has been navigated away from."""
    try:
        element.is_enabled()
        return False
    except StaleElementReferenceException:
        return True


def scenario_token(driver, args):
    base = args.base
    for path in ("/metrics", "/units", "/console/units", "/units/" + args.phone[0]):
        got = status(base + path)
        assert got == 401, "%s without the token: HTTP %d" % (path, got)
    assert status(base + "/metrics", {"Authorization": "Bearer " + args.token}) == 200, "bearer refused"
    driver.get(base + "/")
    assert not driver.find_elements(By.ID, "rows"), "the table was shown without the token"
    box = wait("the token form", lambda: driver.find_element(By.ID, "token"))
    box.send_keys("wrong")
    driver.find_element(By.ID, "enter").click()
    # The refusal is a new page with a new form: the old one must be gone
    # first, or the wrong token's form is typed into as it is replaced.
    wait("the refusal's page", lambda: replaced(box))
    wait("a refusal", lambda: driver.find_element(By.ID, "token"))
    assert not driver.find_elements(By.ID, "rows")
    driver.find_element(By.ID, "token").send_keys(args.token)
    driver.find_element(By.ID, "enter").click()
    wait("the table after the form", lambda: set(args.phone) <= set(rows(driver)))
    assert not driver.find_element(By.ID, "open").is_displayed(), "a page behind a token says it is open"


def scenario_shot(driver, args):
    driver.get(args.base + "/")
    wait("the table", lambda: len(rows(driver)) >= len(args.phone))
    time.sleep(args.settle)
    driver.save_screenshot(args.out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=("open", "token", "shot"))
    p.add_argument("--base", required=True)
    p.add_argument("--phone", action="append", default=[])
    p.add_argument("--html-phone")
    p.add_argument("--silent")
    p.add_argument("--filter")
    p.add_argument("--watch")
    p.add_argument("--device")
    p.add_argument("--signal")
    p.add_argument("--token")
    p.add_argument("--out")
    p.add_argument("--settle", type=float, default=0)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="ravik-chromium-") as profile:
        driver = browser(profile)
        try:
            {"open": scenario_open, "token": scenario_token, "shot": scenario_shot}[args.scenario](driver, args)
        except AssertionError as e:
            print("FAILED:", e)
            return 1
        finally:
            driver.quit()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
