// Renders a track of LMTracks into two Float32Array channels with plain
// arithmetic: oscillators, envelopes, one-pole filters and an echo. Rendering
// the whole song up front keeps playback smooth even when the page's timers
// are slowed in the background, and costs far less than an OfflineAudioContext
// with hundreds of nodes.
(function (root) {
  'use strict';

  const TAU = Math.PI * 2;
  const hz = (midi) => 440 * Math.pow(2, (midi - 69) / 12);
  const onePole = (fc, sr) => 1 - Math.exp((-TAU * fc) / sr);

  // band-limiting correction at the jumps of saw and square waves
  function blep(t, dt) {
    if (t < dt) { t /= dt; return t + t - t * t - 1; }
    if (t > 1 - dt) { t = (t - 1) / dt; return t * t + t + t + 1; }
    return 0;
  }

  function wave(type, phase, dt) {
    switch (type) {
      case 'sine': return Math.sin(TAU * phase);
      case 'triangle': return 1 - 4 * Math.abs(phase - 0.5);
      case 'sawtooth': return 2 * phase - 1 - blep(phase, dt);
      default: // square
        return (phase < 0.5 ? 1 : -1) + blep(phase, dt) - blep((phase + 0.5) % 1, dt);
    }
  }

  // Adds one note: a linear attack to `gain`, a settle toward 60 % of it,
  // and an exponential fade after `hold` seconds. The decays are kept as
  // running products, which is much cheaper than Math.exp per sample.
  function tone(buf, sr, opts) {
    const start = Math.floor(opts.t * sr);
    const end = Math.min(buf.length, Math.floor((opts.t + opts.hold + opts.release * 1.6) * sr));
    const attack = Math.max(1, Math.round(opts.attack * sr));
    const hold = Math.max(attack, Math.round(opts.hold * sr));
    const settleStep = Math.exp(-1 / (0.15 * sr));
    const fadeStep = Math.exp(-4 / (opts.release * sr));
    const filtered = Boolean(opts.cutoff);
    const a = filtered ? onePole(opts.cutoff, sr) : 1;
    const type = opts.wave;
    const gain = opts.gain;
    const step = (hz(opts.midi) * Math.pow(2, (opts.detune || 0) / 1200)) / sr;
    // a few cents of vibrato: 2^(c/1200) is 1 + c*ln2/1200 to well within a cent
    const wobble = opts.vibrato ? (opts.vibrato * Math.LN2) / 1200 : 0;
    const wobbleRate = (TAU * 5.2) / sr;
    const wobbleFrom = Math.round(0.15 * sr);
    let settle = 1;
    let fade = 1;
    let phase = 0;
    let y1 = 0;
    let y2 = 0;
    for (let i = start, k = 0; i < end; i++, k++) {
      const dt = wobble && k > wobbleFrom ? step * (1 + wobble * Math.sin(wobbleRate * k)) : step;
      phase += dt;
      if (phase >= 1) phase -= 1;
      let x = wave(type, phase, dt);
      if (filtered) { y1 += a * (x - y1); y2 += a * (y1 - y2); x = y2; }
      let env;
      if (k < attack) {
        env = (gain * k) / attack;
      } else {
        env = gain * (0.6 + 0.4 * settle);
        if (k < hold) settle *= settleStep;
        else { env *= fade; fade *= fadeStep; }
      }
      buf[i] += x * env;
    }
  }

  // Pad chords: notes starting together share one envelope, each note is a
  // pair of slightly detuned saws, and the whole pad line is filtered once.
  function padChords(buf, sr, notes) {
    const groups = new Map();
    for (const n of notes) {
      if (!groups.has(n.t)) groups.set(n.t, []);
      groups.get(n.t).push(n);
    }
    const spread = Math.pow(2, 7 / 1200);
    for (const [t, chord] of groups) {
      const d = chord[0].d;
      const start = Math.floor(t * sr);
      const end = Math.min(buf.length, Math.floor((t + d + 0.9 * 1.6) * sr));
      const attack = Math.round(0.35 * sr);
      const hold = Math.round(d * sr);
      const fadeStep = Math.exp(-4 / (0.9 * sr));
      const steps = [];
      for (const n of chord) steps.push(hz(n.midi) / spread / sr, (hz(n.midi) * spread) / sr);
      const phases = steps.map((_, i) => (i * 0.37) % 1);
      let fade = 1;
      for (let i = start, k = 0; i < end; i++, k++) {
        let x = 0;
        for (let v = 0; v < steps.length; v++) {
          let p = phases[v] + steps[v];
          if (p >= 1) p -= 1;
          phases[v] = p;
          x += 2 * p - 1 - blep(p, steps[v]);
        }
        let env = k < attack ? k / attack : 1;
        if (k >= hold) { env *= fade; fade *= fadeStep; }
        buf[i] += x * env * 0.022;
      }
    }
    const a = onePole(950, sr);
    let y1 = 0;
    let y2 = 0;
    for (let i = 0; i < buf.length; i++) {
      y1 += a * (buf[i] - y1);
      y2 += a * (y1 - y2);
      buf[i] = y2;
    }
  }

  function noise(seed) {
    let s = seed >>> 0 || 1;
    return () => {
      s = (s * 1103515245 + 12345) >>> 0;
      return (s / 4294967296) * 2 - 1;
    };
  }

  function drum(buf, sr, hit, rand) {
    const start = Math.floor(hit.t * sr);
    if (hit.kind === 'kick') {
      const n = Math.min(buf.length - start, Math.floor(0.34 * sr));
      const bodyStep = Math.exp(-1 / (0.075 * sr));
      const sweepStep = Math.exp(-1 / (0.045 * sr));
      let body = 0.8 * hit.vel;
      let sweep = 88;
      let phase = 0;
      for (let i = 0; i < n; i++) {
        phase += (42 + sweep) / sr;
        sweep *= sweepStep;
        buf[start + i] += Math.sin(TAU * phase) * body;
        body *= bodyStep;
      }
      return;
    }
    const snare = hit.kind === 'snare';
    const n = Math.min(buf.length - start, Math.floor((snare ? 0.2 : 0.06) * sr));
    const lo = onePole(snare ? 900 : 7000, sr);
    const hi = onePole(3200, sr);
    const decay = Math.exp(-1 / ((snare ? 0.045 : 0.012) * sr));
    const toneDecay = Math.exp(-1 / (0.03 * sr));
    let level = (snare ? 0.32 : 0.09) * hit.vel;
    let body = 0.5;
    let l = 0;
    let h = 0;
    let phase = 0;
    for (let i = 0; i < n; i++) {
      const x = rand();
      l += lo * (x - l);
      let y;
      if (snare) {
        h += hi * (x - h);
        phase += 185 / sr;
        if (phase >= 1) phase -= 1;
        y = (h - l) * 1.6 + body * (1 - 4 * Math.abs(phase - 0.5));
        body *= toneDecay;
      } else {
        y = x - l;
      }
      buf[start + i] += y * level;
      level *= decay;
    }
  }

  function renderSync(tracks, track, sr) {
    const ev = tracks.events(track);
    const n = Math.ceil(ev.duration * sr);
    const dry = new Float32Array(n);
    const pads = new Float32Array(n);
    const leads = new Float32Array(n);
    const lead = track.lead;
    const rand = noise(track.bpm * 7919 + track.root);

    for (const note of ev.notes) {
      if (note.kind === 'lead') {
        const hold = lead.pluck ? Math.min(note.d, 0.12) : note.d * 0.92;
        tone(leads, sr, { t: note.t, midi: note.midi, wave: lead.wave, gain: lead.gain * note.vel, attack: 0.012, hold, release: lead.pluck ? 0.35 : 0.28, cutoff: lead.cutoff, vibrato: lead.vibrato });
      } else if (note.kind === 'pad') {
        continue; // chords are rendered together below
      } else {
        tone(dry, sr, { t: note.t, midi: note.midi, wave: 'triangle', gain: 0.32, attack: 0.01, hold: note.d * 0.85, release: 0.12 });
      }
    }
    for (const hit of ev.hits) drum(dry, sr, hit, rand);
    padChords(pads, sr, ev.notes.filter((x) => x.kind === 'pad'));

    // a damped echo gives the dry oscillators some room; the right channel
    // hears it a little later, which widens the sound
    const sendGain = track.echo || 0.2;
    const delay = Math.round(((60 / track.bpm) * 0.75) * sr);
    const spread = Math.round(0.013 * sr);
    const echo = new Float32Array(n);
    const damp = onePole(2400, sr);
    let d = 0;
    for (let i = 0; i < n; i++) {
      const input = (leads[i] + pads[i]) * sendGain + (i >= delay ? echo[i - delay] * 0.33 : 0);
      d += damp * (input - d);
      echo[i] = d;
    }
    const left = new Float32Array(n);
    const right = new Float32Array(n);
    let peak = 0;
    for (let i = 0; i < n; i++) {
      const base = dry[i] + leads[i] + pads[i];
      left[i] = base + (i >= delay ? echo[i - delay] : 0);
      right[i] = base + (i >= delay + spread ? echo[i - delay - spread] : 0);
      peak = Math.max(peak, Math.abs(left[i]), Math.abs(right[i]));
    }
    const scale = peak > 0 ? 0.85 / peak : 1;
    for (let i = 0; i < n; i++) { left[i] *= scale; right[i] *= scale; }
    return { sampleRate: sr, left, right };
  }

  // Renders off the page's thread when workers exist, so the player never
  // stutters while the next song is prepared.
  let worker = null;
  let nextId = 0;
  const waiting = new Map();

  function startWorker() {
    if (worker !== null) return worker;
    worker = false;
    if (typeof Worker !== 'function') return worker;
    try {
      worker = new Worker('/assets/synth-worker.js');
    } catch {
      return worker;
    }
    worker.onmessage = (e) => {
      const job = waiting.get(e.data.id);
      waiting.delete(e.data.id);
      if (!job) return;
      if (e.data.error) job.reject(new Error(e.data.error));
      else job.resolve(e.data.result);
    };
    worker.onerror = () => {
      for (const job of waiting.values()) job.reject(new Error('synth worker failed'));
      waiting.clear();
    };
    return worker;
  }

  function render(index, sampleRate) {
    const w = startWorker();
    if (w) {
      return new Promise((resolve, reject) => {
        const id = ++nextId;
        waiting.set(id, { resolve, reject });
        w.postMessage({ id, index, sampleRate });
      });
    }
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try { resolve(renderSync(root.LMTracks, root.LMTracks.list[index], sampleRate)); } catch (e) { reject(e); }
      }, 0);
    });
  }

  const api = { render, renderSync };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.LMSynth = api;
})(typeof window !== 'undefined' ? window : globalThis);
