import re
import threading
import time

import pytest

import brasswick
from brasswick import ApprovalRequest, ApprovalResult, ApprovalStatus, RiskLevel
from child import run_python

ID = re.compile(r"apr-([0-9a-f]+)-([0-9a-f]{4})")


class TestApprovalRequest:
    def test_new_request(self):
        before = time.time_ns() // 1_000_000
        r = ApprovalRequest("delete_file")
        after = time.time_ns() // 1_000_000
        m = ID.fullmatch(r.id)
        assert m and before <= int(m[1], 16) <= after
        assert r.operation == "delete_file"
        assert r.description is None
        assert repr(r.risk_level) == "RiskLevel(Medium)"
        assert repr(r) == f"ApprovalRequest(id='{r.id}', operation='delete_file', risk=Medium)"
        assert ApprovalRequest("x", description="why").description == "why"
        assert ApprovalRequest("x", None).description is None

    def test_consecutive_ids_count_up(self):
        a, b = ApprovalRequest("a").id, ApprovalRequest("b").id
        assert int(ID.fullmatch(b)[2], 16) == (int(ID.fullmatch(a)[2], 16) + 1) % 65536

    def test_ids_unique_across_threads(self):
        found = [[] for _ in range(6)]

        def work(out):
            out += [ApprovalRequest("op").id for _ in range(1000)]

        threads = [threading.Thread(target=work, args=(out,)) for out in found]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ids = [i for out in found for i in out]
        assert len(set(ids)) == len(ids) == 6000

    def test_first_id_of_a_process(self):
        proc = run_python(code="import brasswick; print(brasswick.ApprovalRequest('x').id)")
        assert proc.returncode == 0, proc.stderr
        assert ID.fullmatch(proc.stdout.strip())[2] == "0000"

    def test_builders_copy(self):
        base = ApprovalRequest("deploy")
        described = base.with_description("ship it")
        risky = described.with_risk_level(RiskLevel.critical())
        with_ctx = risky.with_context("env", "prod").with_context("env", "staging")
        assert (base.description, described.description) == (None, "ship it")
        assert repr(described.risk_level) == "RiskLevel(Medium)"
        assert repr(risky.risk_level) == "RiskLevel(Critical)"
        assert repr(with_ctx) == f"ApprovalRequest(id='{base.id}', operation='deploy', risk=Critical)"
        assert {base.id, described.id, risky.id, with_ctx.id} == {base.id}

    @pytest.mark.parametrize(
        "call",
        [
            lambda: ApprovalRequest(1),
            lambda: ApprovalRequest("x", description=1),
            lambda: ApprovalRequest("x").with_risk_level("high"),
            lambda: ApprovalRequest("x").with_context("k", 1),
            lambda: ApprovalResult.denied("id", None),
            lambda: ApprovalResult(),
            lambda: RiskLevel(),
        ],
    )
    def test_refused(self, call):
        with pytest.raises(TypeError):
            call()


class TestApprovalResult:
    @pytest.mark.parametrize(
        "make, status, approved, reason",
        [
            (lambda i: ApprovalResult.approved(i), "Approved", True, None),
            (lambda i: ApprovalResult.denied(i, "too risky"), "Denied", False, "too risky"),
            (lambda i: ApprovalResult.timed_out(i), "TimedOut", False, "Request timed out"),
        ],
    )
    def test_results(self, make, status, approved, reason):
        r = make("apr-1")
        assert r.request_id == "apr-1"
        assert r.is_approved() is approved
        assert r.reason == reason
        assert repr(r.status) == f"ApprovalStatus({status})"
        assert repr(r) == f"ApprovalResult(request_id='apr-1', status={status})"

    @pytest.mark.parametrize(
        "name, shown, approved, denied",
        [
            ("pending", "Pending", False, False),
            ("approved", "Approved", True, False),
            ("denied", "Denied", False, True),
            ("timed_out", "TimedOut", False, False),
        ],
    )
    def test_status_values(self, name, shown, approved, denied):
        s = getattr(ApprovalStatus, name)()
        assert repr(s) == f"ApprovalStatus({shown})"
        assert (s.is_approved(), s.is_denied()) == (approved, denied)

    @pytest.mark.parametrize("name", ["low", "medium", "high", "critical"])
    def test_risk_levels(self, name):
        assert repr(getattr(RiskLevel, name)()) == f"RiskLevel({name.capitalize()})"
