"""Workspace adoptions against the fake portal: an inspection that saves the
portal's exact review in a new private file, and a commit that re-inspects,
leaves its durable marker and adopts once under the review's own key and
principal; an uncertain commit is resolved only by explicit recovery."""
import hashlib
import json
import os
import stat

import pytest

from portal import ADOPTION_VERSION, adoption_commit, adoption_inspection

ACCOUNT = "/api/v1/accounts/42"
CAPS = ("GET", ACCOUNT + "/capabilities")
ME = ("GET", "/api/v1/me")
INSPECT = ("POST", ACCOUNT + "/admin/workspace/adoptions/inspect")
COMMIT = ("POST", ACCOUNT + "/admin/workspace/adoptions")
USAGE = ("Keep the exact protected review, company, source, original UUID and key. No import is retried "
         "automatically; inspect the original receipt after uncertainty.\n")
INPUT = {"account_id": 7, "server_id": 3, "domain": "example.com", "name": "  Sales team\t",
         "mailboxes": ["info", "admin"], "billing": "invoice"}
NORMAL = {"account_id": 7, "billing": "invoice", "domain": "example.com", "mailboxes": ["admin", "info"],
          "name": "Sales team", "server_id": 3}
OTHER = "user:9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"


def private(path, doc):
    path.write_text(json.dumps(doc))
    path.chmod(0o600)
    return str(path)


@pytest.fixture
def adopt(orv):
    """orvanta admin workspace adoptions with --account 42 and JSON output."""
    def run(*args, **kw):
        return orv("--account", "42", "-o", "json", "admin", "workspace", "adoptions", *args, **kw)
    return run


@pytest.fixture
def review(adopt, portal, tmp_path):
    """A saved review of INPUT (total 2.20) in rev.json, its requests done."""
    portal.me()
    adoption_inspection(portal, 42)
    rev = tmp_path / "rev.json"
    r = adopt("inspect", "--from-file", private(tmp_path / "in.json", INPUT), "--file", str(rev))
    assert r.code == 0, r
    portal.log.clear()
    return rev


def marker(cli, portal, doc):
    text = "\0".join([portal.origin, "42", doc["intent_id"]])
    return cli.config_dir / f"workspace-adoption-{hashlib.sha256(text.encode()).hexdigest()}.json"


def test_inspection_saves_the_normalised_review_in_a_new_private_file(adopt, portal, tmp_path):
    portal.me()

    def check(req):
        assert req.json() == NORMAL
    adoption_inspection(portal, 42, check=check)
    rev = tmp_path / "rev.json"
    r = adopt("inspect", "--from-file", private(tmp_path / "in.json", INPUT), "--file", str(rev))
    assert r.code == 0, r
    assert portal.requests() == [ME, INSPECT]
    assert stat.S_IMODE(os.lstat(rev).st_mode) == 0o600
    doc = json.loads(rev.read_text())
    assert len(doc) == 10 and doc["schema"] == "orvanta-workspace-adoption/v2"
    assert doc["input"] == NORMAL and doc["context_account_id"] == "42" and doc["endpoint"] == portal.origin
    assert len(doc["idempotency_key"]) == 48 and doc["snapshot_version"] == ADOPTION_VERSION
    out = json.loads(r.out)
    assert set(out) == {"context_account_id", "expires_at", "intent_id", "saved_to", "target_account_id"}
    assert (out["intent_id"], out["saved_to"], out["target_account_id"]) == (doc["intent_id"], str(rev), 7)
    shown = json.loads(r.err)
    assert shown["snapshot_version"] == ADOPTION_VERSION and shown["monthly_price_excl"] == "2.20"


def test_commit_reinspects_marks_and_adopts_once(adopt, cli, portal, review):
    doc = json.loads(review.read_text())
    portal.me()
    adoption_inspection(portal, 42, check=lambda req: req.json()["reviewed_at"] == doc["reviewed_at"])
    portal.allow(42, "POST", "/accounts/{account}/admin/workspace/adoptions")
    portal.capabilities(42)

    def check(req):
        assert req.headers.get("if-match") == doc["snapshot_version"]
        assert req.headers.get("idempotency-key") == doc["idempotency_key"]
        assert req.json() == dict(NORMAL, reviewed_at=doc["reviewed_at"], intent_id=doc["intent_id"])
    adoption_commit(portal, 42, NORMAL, total="2.20", check=check)
    r = adopt("commit", "--from-file", str(review), "--confirm-company", "7", "--yes")
    assert r.code == 0, r
    assert portal.requests() == [ME, INSPECT, CAPS, COMMIT]
    out = json.loads(r.out)
    assert out["data"]["local_adoption_confirmed"] is True and out["data"]["synchronization_complete"] is True
    assert out["operation"]["action"] == "admin.workspace.adoptions.commit"
    assert stat.S_IMODE(os.lstat(marker(cli, portal, doc)).st_mode) == 0o600


def test_an_uncertain_commit_is_only_resolved_by_explicit_recovery(adopt, cli, portal, review):
    doc = json.loads(review.read_text())
    portal.me()
    adoption_inspection(portal, 42)
    portal.allow(42, "POST", "/accounts/{account}/admin/workspace/adoptions")
    portal.capabilities(42, times=2)
    keys = []
    adoption_commit(portal, 42, NORMAL, total="2.20", fault="drop",
                    check=lambda req: keys.append(req.headers.get("idempotency-key")))
    args = ("commit", "--from-file", str(review), "--confirm-company", "7", "--yes")
    r = adopt(*args)
    assert r.code == 1, r
    assert (f"Original adoption {doc['intent_id']}; request key {doc['idempotency_key']}. Preserve the review and "
            "marker; no automatic retry was made.\n") in r.err
    assert marker(cli, portal, doc).exists()

    before = len(portal.requests())
    r = adopt(*args)
    assert (r.code, r.out) == (4, ""), r
    assert r.err == ("The original adoption has a durable submission marker. Use explicit recovery; no supplier "
                     "inspection or POST was submitted.\n")
    assert len(portal.requests()) == before

    portal.me()
    adoption_commit(portal, 42, NORMAL, total="2.20",
                    check=lambda req: keys.append(req.headers.get("idempotency-key")))
    r = adopt(*args, "--recover", "--confirm-intent", doc["intent_id"])
    assert r.code == 0, r
    assert portal.requests()[before:] == [ME, CAPS, COMMIT]
    assert keys == [doc["idempotency_key"]] * 2
    data = json.loads(r.out)["data"]
    assert data["local_adoption_confirmed"] is True and data["synchronization_complete"] is True


def test_a_review_of_another_principal_is_refused(adopt, portal, tmp_path, review):
    doc = json.loads(review.read_text())
    doc["original_principal_id"] = OTHER
    edited = private(tmp_path / "other.json", doc)
    portal.me()
    r = adopt("commit", "--from-file", edited, "--confirm-company", "7", "--yes")
    assert (r.code, r.out) == (6, ""), r
    assert r.err == "The original adoption belongs to another personal connection; no POST was submitted.\n"
    assert portal.requests() == [ME]


def test_a_changed_snapshot_stops_the_commit_before_a_marker(adopt, cli, portal, review):
    doc = json.loads(review.read_text())
    portal.me()
    adoption_inspection(portal, 42, version="b2" * 32)
    r = adopt("commit", "--from-file", str(review), "--confirm-company", "7", "--yes")
    assert (r.code, r.out) == (6, ""), r
    assert r.err == "The reviewed identities, quota, ownership or prices changed; no adoption was submitted.\n"
    assert not marker(cli, portal, doc).exists()


@pytest.mark.parametrize("answer", [
    {"prices": ["1.10", "2.20"], "total": "3.31"},
    {"currency": "eur"},
    {"password_reset": None},
    {"ahead": 61},
])
def test_refused_inspection_answers_print_nothing_and_leave_no_file(adopt, portal, tmp_path, answer):
    portal.me()
    adoption_inspection(portal, 42, **answer)
    rev = tmp_path / "rev.json"
    r = adopt("inspect", "--from-file", private(tmp_path / "in.json", INPUT), "--file", str(rev))
    assert (r.code, r.out, r.err) == (2, "", USAGE), r
    assert not rev.exists()


@pytest.mark.parametrize("change,args", [
    ({"note": "x"}, []),
    ({"mailboxes": ["A"]}, []),
    ({"billing": "Invoice"}, []),
    ({}, ["--file", "-"]),
])
def test_refused_inspection_input_sends_nothing(adopt, portal, tmp_path, change, args):
    source = private(tmp_path / "in.json", dict(INPUT, **change))
    r = adopt("inspect", "--from-file", source, *(args or ["--file", str(tmp_path / "rev.json")]))
    assert (r.code, r.out, r.err) == (2, "", USAGE), r
    assert portal.requests() == []


def test_a_commit_for_another_company_text_sends_nothing(adopt, portal, review):
    r = adopt("commit", "--from-file", str(review), "--confirm-company", "007", "--yes")
    assert (r.code, r.out, r.err) == (2, "", USAGE), r
    assert portal.requests() == []


def test_a_receipt_one_task_short_is_refused_after_the_notice(adopt, cli, portal, review):
    doc = json.loads(review.read_text())
    portal.me()
    adoption_inspection(portal, 42)
    portal.allow(42, "POST", "/accounts/{account}/admin/workspace/adoptions")
    portal.capabilities(42)
    adoption_commit(portal, 42, NORMAL, total="2.20", task_ids=[11, 12])
    r = adopt("commit", "--from-file", str(review), "--confirm-company", "7", "--yes")
    assert (r.code, r.out) == (2, ""), r
    assert r.err.endswith(f"Original adoption {doc['intent_id']}; request key {doc['idempotency_key']}. Preserve the "
                          "review and marker; no automatic retry was made.\n" + USAGE), r
    assert marker(cli, portal, doc).exists()


def test_an_inspection_preview_writes_no_file(adopt, portal, tmp_path):
    portal.me()
    adoption_inspection(portal, 42)
    r = adopt("inspect", "--from-file", private(tmp_path / "in.json", INPUT), "--dry-run")
    assert (r.code, r.err) == (0, ""), r
    out = json.loads(r.out)
    assert (out["dry_run"], out["write_checks_performed"]) == (True, False)
    assert out["data"]["input"] == NORMAL and len(out["data"]) == 10
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "in.json"]


def test_a_legacy_review_is_never_committed(adopt, portal, tmp_path, review):
    doc = json.loads(review.read_text())
    doc["schema"] = "orvanta-workspace-adoption/v1"
    del doc["original_principal_id"]
    r = adopt("commit", "--from-file", private(tmp_path / "v1.json", doc), "--confirm-company", "7", "--dry-run")
    assert (r.code, r.out) == (4, ""), r
    assert r.err == ("Legacy reviews cannot acquire original connection provenance by adding a principal field; no "
                     "POST was submitted.\n")
    assert portal.requests() == []
