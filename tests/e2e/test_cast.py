"""The Cast commands through the real application and its page."""
import unittest

from harness import AppTestCase


class CastCommands(AppTestCase):
    def test_subscription_delivers_a_device_list_and_session_commands_answer(self):
        self.s.start("--route=/library?probe=cast")
        d = self.s.wait_report("probe:cast")["detail"]
        self.assertIsInstance(d["lists"][0], list)
        self.assertEqual(d["send"], {"error": "Not casting"})
        self.assertEqual(d["tooLarge"], {"error": "Cast message too large"})
        self.assertEqual(d["connect"], {"error": "That Cast device is no longer available"})
        self.assertEqual(d["disconnect"], {"ok": None})
        self.assertEqual(d["stop"], {"ok": None})


if __name__ == "__main__":
    unittest.main()
