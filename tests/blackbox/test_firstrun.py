"""InitialSetup points the first site at the installation's WebRoot."""

import os
import shutil
import subprocess
import tempfile
import unittest

from kovra_harness import DIST_DIR


class FirstRunTest(unittest.TestCase):
    def install(self, folder_name):
        root = os.path.join(tempfile.mkdtemp(prefix="kovra-firstrun-"), folder_name)
        self.addCleanup(shutil.rmtree, os.path.dirname(root))
        os.makedirs(os.path.join(root, "Hosts"))
        shutil.copy(os.path.join(DIST_DIR, "InitialSetup"), root)
        return root

    def site_file(self, root):
        with open(os.path.join(root, "Hosts", "MyWeb.ini"), "rb") as f:
            return f.read()

    def test_writes_doc_root_and_keeps_other_keys(self):
        root = self.install("安装 目录")
        with open(os.path.join(root, "Hosts", "MyWeb.ini"), "wb") as f:
            f.write(b"; first site\r\n[VirtualHost]\r\nhost=localhost\r\ndoc_root=C:\\old\r\nport=80\r\n")
        for _ in range(2):  # a second run writes the same value again
            result = subprocess.run([os.path.join(root, "InitialSetup")], cwd="/", capture_output=True)
            self.assertEqual(result.returncode, 0)
        expected = ("; first site\r\n[VirtualHost]\r\nhost=localhost\r\ndoc_root=" + root + "/WebRoot\r\n"
                    "port=80\r\n").encode()
        self.assertEqual(self.site_file(root), expected)

    def test_creates_the_file_when_missing(self):
        root = self.install("plain")
        subprocess.run([os.path.join(root, "InitialSetup")], check=True)
        self.assertEqual(self.site_file(root), f"[VirtualHost]\r\ndoc_root={root}/WebRoot\r\n".encode())

    def test_missing_hosts_folder_is_reported(self):
        root = self.install("nohosts")
        os.rmdir(os.path.join(root, "Hosts"))
        result = subprocess.run([os.path.join(root, "InitialSetup")], capture_output=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"MyWeb.ini", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(root, "Hosts")))


if __name__ == "__main__":
    unittest.main()
