#!/usr/bin/python3
"""A simulated building shaken by white-noise forces on its floors: records for
b_wavetrak-ambient, and the truth to check its answer against.

  examples/building.py [--seconds S] [--seed N] [--damping Z] PREFIX

writes PREFIX1 .. PREFIX8 (each a record folder with b.in: floor 1 to 4 in x, then in y),
sampled at 100 Hz for S seconds (default 300), and prints the modes' true frequencies,
damping ratios and shapes. Needs numpy, scipy and the module wavetrak.

Each floor moves in x and y, a shear frame in each direction; the y frame is stiffer so that
each y mode lies 2.5 % above its x twin. Every mode has the same damping ratio. The floors'
accelerations are sampled with sensor noise; nothing of the forces is given to the program.
The truth (frequencies, damping ratios, shapes) comes from the model's eigenproblem.
"""

import argparse

import numpy as np
import scipy.linalg
import scipy.signal


class Building:
    def __init__(self, floors=4, f1=1.0, ratio=1.025, zeta=0.02):
        n = floors
        k = np.zeros((n, n))
        for i in range(n):
            k[i, i] = 2.0 if i < n - 1 else 1.0
            if i + 1 < n:
                k[i, i + 1] = k[i + 1, i] = -1.0
        w2, phi = scipy.linalg.eigh(k)
        scale = (2 * np.pi * f1) ** 2 / w2[0]
        kx = k * scale
        ky = kx * ratio**2
        self.n_dof = 2 * n
        self.stiffness = scipy.linalg.block_diag(kx, ky)
        w2, phi = scipy.linalg.eigh(self.stiffness)
        omega = np.sqrt(w2)
        order = np.argsort(omega)
        self.omega = omega[order]
        self.phi = phi[:, order]
        self.zeta = np.full(self.n_dof, zeta)
        # Modal damping: C = Phi diag(2 zeta omega) Phi^T (unit masses, Phi orthonormal).
        self.damping = self.phi @ np.diag(2 * self.zeta * self.omega) @ self.phi.T

    def truth(self):
        """Damped frequencies (Hz), damping ratios, natural frequencies (Hz) and shapes."""
        fn = self.omega / (2 * np.pi)
        fd = fn * np.sqrt(1 - self.zeta**2)
        return fd, self.zeta, fn, self.phi

    def accelerations(self, seconds, rate, rng, noise=0.03):
        """Each floor's x then y acceleration (channels x points) under white forces on every
        floor, each force held over a sample; 30 s run first so that the response is steady.
        Mode by mode: each modal coordinate is a damped oscillator driven by its modal force,
        discretised exactly (zero-order hold) and run by lfilter."""
        dt = 1.0 / rate
        points = int(round(seconds * rate))
        warm = int(round(30.0 * rate))
        forces = rng.standard_normal((self.n_dof, points + warm))
        y = np.zeros((self.n_dof, points + warm))
        for m in range(self.n_dof):
            w, z = self.omega[m], self.zeta[m]
            a = np.array([[0.0, 1.0], [-w * w, -2 * z * w]])
            b = np.array([[0.0], [1.0]])
            c = np.array([[-w * w, -2 * z * w]])
            d = np.array([[1.0]])
            ad, bd, cd, dd, _ = scipy.signal.cont2discrete((a, b, c, d), dt, method="zoh")
            num, den = scipy.signal.ss2tf(ad, bd, cd, dd)
            modal = self.phi[:, m] @ forces
            y += np.outer(self.phi[:, m], scipy.signal.lfilter(num[0], den, modal))
        y = y[:, warm:]
        rms = np.sqrt(np.mean(y**2, axis=1, keepdims=True))
        return y + noise * rms * rng.standard_normal(y.shape)


def main():
    parser = argparse.ArgumentParser(description="A simulated building's ambient records.")
    parser.add_argument("prefix")
    parser.add_argument("--seconds", type=float, default=300.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--damping", type=float, default=0.01)
    args = parser.parse_args()
    import wavetrak

    building = Building(zeta=args.damping)
    rate = 100.0
    y = building.accelerations(args.seconds, rate, np.random.default_rng(args.seed))
    t = np.arange(y.shape[1]) / rate
    for c, values in enumerate(y, 1):
        wavetrak.write_record(f"{args.prefix}{c}", t, values)
    fd, zeta, _, phi = building.truth()
    print(f"{len(y)} channels of {y.shape[1]} points: {args.prefix}1 .. {args.prefix}{len(y)}")
    print("mode  freq_hz  zeta   shape (x1 x2 x3 x4 y1 y2 y3 y4, over the largest)")
    for k in range(len(fd)):
        shape = np.round(phi[:, k] / phi[np.argmax(np.abs(phi[:, k])), k], 2) + 0.0
        print(f"{k + 1:4d} {fd[k]:8.4f} {zeta[k]:6.3f}  " + " ".join(f"{v:5.2f}" for v in shape))


if __name__ == "__main__":
    main()
