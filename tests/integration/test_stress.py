"""The sampler walks other threads' frames while they come and go: nothing may crash or hang."""

import os


def test_threads_churning_and_deep_recursion_unwinding_under_the_sampler(script, profile, tmp_path):
    path = script(
        """
        import sys, threading, time
        sys.setrecursionlimit(5000)

        def deep(n):
            if n == 0:
                return 0
            return deep(n - 1) + 1

        def deep_raise(n):
            if n == 0:
                raise ValueError("bottom")
            return deep_raise(n - 1)

        def short_lived(i):
            deep(50 + i % 200)
            x = [bytearray(1000) for _ in range(100)]

        def gen_chain(n):
            yield from (deep(i % 100) for i in range(n))

        end = time.time() + float(sys.argv[1])
        rounds = 0
        while time.time() < end:
            threads = [threading.Thread(target=short_lived, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            deep(2500)
            try:
                deep_raise(2000)
            except ValueError:
                pass
            sum(gen_chain(200))
            for t in threads:
                t.join()
            rounds += 1
        print("rounds", rounds > 10)
        """
    )
    out = tmp_path / "report"
    seconds = os.environ.get("QUILLBEAM_STRESS_SECONDS", "60")
    run = profile(path, seconds, options=["--output", str(out)], timeout=int(float(seconds)) + 240)
    assert run.returncode == 0, run
    assert "rounds True" in run.stdout
    assert (out / "index.html").exists()
    assert len(os.listdir(out / "performance")) > 2
