// The Emberline player: playlist, playback clock, Web Audio output, and the
// hooks a desktop companion (Lumora) uses.
(function () {
  'use strict';

  const TRACKS = window.LMTracks.list;
  const DISCORD_APP = '112358132134558914'; // made-up application id for the demo
  const SYNTH_RATE = 24000; // plenty for these instruments, and quick to render
  const $ = (id) => document.getElementById(id);

  const store = {
    get(key, fallback) {
      try { const v = localStorage.getItem(key); return v === null ? fallback : JSON.parse(v); } catch { return fallback; }
    },
    set(key, value) {
      try { localStorage.setItem(key, JSON.stringify(value)); } catch { /* private mode: keep it in memory */ }
    },
  };

  // 0 to 100; anything else in storage (another version, a hand edit) is the default
  function volumeOf(v) {
    return Number.isInteger(v) && v >= 0 && v <= 100 ? v : 80;
  }

  // The clock is the page's own, not the audio context's: playback state must
  // move on even where audio is blocked (no user gesture yet) or absent.
  const state = {
    index: 0,
    playing: false,
    pos: 0,
    since: 0,
    liked: new Set(store.get('emberline.liked', []).filter((t) => typeof t === 'string')),
    discord: store.get('emberline.discord', true) === true,
    volume: volumeOf(store.get('emberline.volume', 80)),
  };
  const track = () => TRACKS[state.index];
  const now = () => performance.now();
  function cur() {
    const t = state.playing ? state.pos + (now() - state.since) / 1000 : state.pos;
    return Math.min(Math.max(t, 0), track().duration);
  }
  const coverUrl = (i, small) => new URL(`/covers/${i + 1}${small ? '-small' : ''}.svg`, location.href).href;

  // ---- audio ---------------------------------------------------------------

  const audio = {
    ctx: null,
    out: null,
    voice: null,
    renders: new Map(),
    generation: 0,

    context() {
      if (this.ctx) return this.ctx;
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx || !window.LMSynth) return null;
      try {
        this.ctx = new Ctx();
      } catch {
        return null;
      }
      this.out = this.ctx.createGain();
      this.out.gain.value = state.volume / 100;
      this.out.connect(this.ctx.destination);
      // Audio that could not start before a gesture joins the clock once it
      // is allowed; a context stopped by the system drops its voice so that
      // it restarts in step with the clock.
      this.ctx.addEventListener('statechange', () => {
        if (this.ctx.state !== 'running') this.stop();
        else if (!this.voice) this.follow();
      });
      return this.ctx;
    },

    // Songs are rendered once, off the page's thread; the samples are kept
    // and wrapped as an AudioBuffer when a context exists.
    samples(i) {
      if (!this.renders.has(i)) {
        const p = window.LMSynth.render(i, SYNTH_RATE);
        p.catch(() => this.renders.delete(i));
        this.renders.set(i, p);
      }
      return this.renders.get(i);
    },

    buffer(i) {
      return this.samples(i).then((r) => {
        if (!r.buffer) {
          r.buffer = this.ctx.createBuffer(2, r.left.length, r.sampleRate);
          r.buffer.getChannelData(0).set(r.left);
          r.buffer.getChannelData(1).set(r.right);
          r.left = r.right = null;
        }
        return r.buffer;
      });
    },

    prepare(i) {
      if (window.LMSynth) this.samples(i).catch(() => {});
    },

    stop() {
      this.generation++;
      const v = this.voice;
      this.voice = null;
      if (!v) return;
      const t = this.ctx.currentTime;
      try {
        v.gain.gain.setTargetAtTime(0, t, 0.015);
        v.src.stop(t + 0.08);
      } catch { /* already ended */ }
    },

    // Make the sound match the player's state: silent when paused, otherwise
    // the current track from the clock's position.
    follow() {
      if (!this.ctx && !state.playing) return;
      const ctx = this.context();
      if (!ctx) return;
      this.stop();
      if (!state.playing) {
        // A paused player lets the output sleep once the fade is done: a
        // running context renders silence for ever.
        const gen = this.generation;
        setTimeout(() => { if (gen === this.generation && !state.playing) ctx.suspend().catch(() => {}); }, 150);
        return;
      }
      if (ctx.state !== 'running') {
        // nothing is rendered until sound may play; the state change comes back here
        ctx.resume().catch(() => {});
        return;
      }
      const gen = this.generation;
      const index = state.index;
      this.buffer(index).then((buf) => {
        if (gen !== this.generation || ctx.state !== 'running') return;
        const offset = cur();
        if (offset >= buf.duration - 0.05) return;
        const src = ctx.createBufferSource();
        src.buffer = buf;
        const gain = ctx.createGain();
        src.connect(gain);
        gain.connect(this.out);
        src.start(0, offset);
        this.voice = { src, gain };
        // keep this song and the next; a song is some megabytes of samples
        const next = (index + 1) % TRACKS.length;
        for (const k of [...this.renders.keys()]) if (k !== index && k !== next) this.renders.delete(k);
        this.prepare(next);
      }, () => {});
    },

    unlock() {
      if (this.ctx && this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
    },

    volume(v) {
      if (this.out) this.out.gain.setTargetAtTime(v / 100, this.ctx.currentTime, 0.02);
    },
  };

  // A song's samples as a 16-bit stereo WAV file.
  function wav(r) {
    const n = r.left.length;
    const view = new DataView(new ArrayBuffer(44 + n * 4));
    const text = (at, t) => { for (let i = 0; i < t.length; i++) view.setUint8(at + i, t.charCodeAt(i)); };
    text(0, 'RIFF'); view.setUint32(4, 36 + n * 4, true); text(8, 'WAVE');
    text(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 2, true);
    view.setUint32(24, r.sampleRate, true); view.setUint32(28, r.sampleRate * 4, true);
    view.setUint16(32, 4, true); view.setUint16(34, 16, true);
    text(36, 'data'); view.setUint32(40, n * 4, true);
    const s16 = (v) => Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
    for (let i = 0, at = 44; i < n; i++, at += 4) {
      view.setInt16(at, s16(r.left[i]), true);
      view.setInt16(at + 2, s16(r.right[i]), true);
    }
    return new Blob([view.buffer], { type: 'audio/wav' });
  }

  // Through an <audio> element, as most services play (data-audio="element"):
  // each song becomes a WAV file the element plays, and the page tells the
  // browser what plays through Media Session.
  const element = {
    el: null,
    index: -1,
    url: null,
    generation: 0,

    context() {
      if (!this.el && window.LMSynth) {
        this.el = new Audio();
        this.el.volume = state.volume / 100;
      }
      return this.el;
    },

    stop() {
      this.generation++;
      if (this.el) this.el.pause();
    },

    follow() {
      describe();
      if (!this.el && !state.playing) return;
      const el = this.context();
      if (!el) return;
      this.stop();
      if (!state.playing) return;
      const gen = this.generation;
      const index = state.index;
      const ready = index === this.index ? Promise.resolve() : audio.samples(index).then((r) => {
        if (gen !== this.generation) return;
        if (this.url) URL.revokeObjectURL(this.url);
        this.url = URL.createObjectURL(wav(r));
        this.index = index;
        el.src = this.url;
        const next = (index + 1) % TRACKS.length;
        for (const k of [...audio.renders.keys()]) if (k !== index && k !== next) audio.renders.delete(k);
        audio.prepare(next);
      });
      ready.then(() => {
        if (gen !== this.generation) return;
        el.currentTime = cur();
        el.play().catch(() => {});
      }, () => {});
    },

    unlock() {
      if (this.el && state.playing && this.el.paused) this.follow();
    },

    volume(v) {
      if (this.el) this.el.volume = v / 100;
    },
  };

  const sound = document.documentElement.dataset.audio === 'element' ? element : audio;

  // What plays, as the browser's own media controls show it (element mode).
  function describe() {
    const ms = navigator.mediaSession;
    if (sound !== element || !ms || typeof window.MediaMetadata !== 'function') return;
    const t = track();
    try {
      ms.metadata = new window.MediaMetadata({
        title: t.title, artist: t.artist, album: t.album,
        artwork: [{ src: coverUrl(state.index, false), sizes: '512x512', type: 'image/svg+xml' }],
      });
      ms.playbackState = state.playing ? 'playing' : 'paused';
    } catch { /* an engine without part of the API */ }
  }

  // ---- reporting to the desktop program -------------------------------------

  function record() {
    const t = track();
    return {
      on: true,
      discord: state.discord,
      app: DISCORD_APP,
      t: t.title,
      a: t.artist,
      al: t.album,
      art: coverUrl(state.index, false),
      small: coverUrl(state.index, true),
      playing: state.playing,
      cur: Math.round(cur() * 1000) / 1000,
      dur: Math.round(t.duration * 1000) / 1000,
      liked: state.liked.has(t.title),
    };
  }

  function bridge() {
    const b = window.__LM_BRIDGE__;
    return b && typeof b.invoke === 'function' ? b : null;
  }

  function report(p) {
    const b = bridge();
    if (!b) return;
    // the program may refuse or be gone; the player must not care
    try {
      Promise.resolve(b.invoke('lm_now', { p: p || record() })).catch(() => {});
    } catch { /* ignored */ }
  }

  // Leaving the page stops the music; without this last word the program
  // would keep showing the song as playing (on Discord too) indefinitely.
  window.addEventListener('pagehide', () => report({ on: false }));

  // ---- player actions --------------------------------------------------------

  function changed() {
    sound.follow();
    render();
    report();
  }

  function setPlaying(on) {
    if (on === state.playing) return;
    if (on) {
      if (cur() >= track().duration - 0.05) state.pos = 0;
      state.since = now();
    } else {
      state.pos = cur();
    }
    state.playing = on;
    changed();
  }

  function select(index, play) {
    state.index = (index + TRACKS.length) % TRACKS.length;
    state.pos = 0;
    state.since = now();
    if (play !== undefined) state.playing = play;
    changed();
  }

  function seek(seconds) {
    state.pos = Math.min(Math.max(seconds, 0), track().duration);
    state.since = now();
    changed();
  }

  function like() {
    const title = track().title;
    if (state.liked.has(title)) state.liked.delete(title);
    else state.liked.add(title);
    store.set('emberline.liked', [...state.liked]);
    render();
    report();
  }

  const actions = {
    toggle: () => setPlaying(!state.playing),
    next: () => select(state.index + 1),
    prev: () => select(state.index - 1),
    like,
  };

  window.LMMusic = Object.freeze({
    // For tests: the player's clock, the output mode, and in element mode
    // whether the element plays and where.
    output() {
      const el = sound === element ? element.el : null;
      return {
        clock: cur(), mode: sound === element ? 'element' : 'webaudio',
        playing: !!el && !el.paused, time: el ? el.currentTime : null,
      };
    },
    remote(verb) {
      if (!Object.prototype.hasOwnProperty.call(actions, verb)) return false;
      actions[verb]();
      return true;
    },
  });

  // ---- view ------------------------------------------------------------------

  const el = {
    root: document.documentElement,
    body: document.body,
    cover: $('cover'),
    title: $('title'),
    artist: $('artist'),
    album: $('album'),
    stateWord: $('state-word'),
    cur: $('t-cur'),
    dur: $('t-dur'),
    wave: $('wave'),
    like: $('b-like'),
    play: $('b-play'),
    discord: $('discord'),
    list: $('list'),
  };

  const clock = (s) => {
    const whole = Math.floor(s);
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
  };

  const outlines = TRACKS.map((t) => window.LMTracks.outline(t, 72));
  let shownIndex = -1;
  let dragPos = null; // while dragging on the seek bar, the previewed position

  function buildList() {
    TRACKS.forEach((t, i) => {
      const li = document.createElement('li');
      li.dataset.index = String(i);
      const n = document.createElement('span');
      n.className = 'n';
      n.textContent = String(i + 1);
      const img = document.createElement('img');
      img.src = coverUrl(i, true);
      img.alt = '';
      const tt = document.createElement('span');
      tt.className = 'tt';
      const b = document.createElement('b');
      b.textContent = t.title;
      const a = document.createElement('span');
      a.textContent = `${t.artist} · ${t.album}`;
      tt.append(b, a);
      const d = document.createElement('span');
      d.className = 'd';
      d.textContent = clock(t.duration);
      li.append(n, img, tt, d);
      li.addEventListener('click', () => {
        sound.context();
        if (i === state.index) setPlaying(!state.playing);
        else select(i, true);
      });
      el.list.append(li);
    });
  }

  function render() {
    const t = track();
    if (shownIndex !== state.index) {
      shownIndex = state.index;
      el.cover.src = coverUrl(state.index, false);
      el.cover.alt = `${t.title} cover`;
      el.title.textContent = t.title;
      el.artist.textContent = t.artist;
      el.album.textContent = t.album;
      el.dur.textContent = clock(t.duration);
      el.wave.setAttribute('aria-valuemax', String(Math.round(t.duration)));
      el.root.style.setProperty('--c0', t.colors[0]);
      el.root.style.setProperty('--c1', t.colors[1]);
      el.root.style.setProperty('--c2', t.colors[2]);
      document.title = `${t.title} · ${t.artist} — Emberline`;
    }
    el.body.classList.toggle('playing', state.playing);
    el.stateWord.textContent = state.playing ? 'Now playing' : (cur() > 0 ? 'Paused' : 'Ready');
    el.play.title = state.playing ? 'Pause' : 'Play';
    el.play.setAttribute('aria-label', el.play.title);
    const liked = state.liked.has(t.title);
    el.like.setAttribute('aria-pressed', String(liked));
    el.like.title = liked ? 'Unlike' : 'Like';
    el.discord.checked = state.discord;
    [...el.list.children].forEach((li, i) => {
      li.classList.toggle('current', i === state.index);
      const d = li.querySelector('.d');
      const heart = state.liked.has(TRACKS[i].title) ? '<span class="heart">♥</span>' : '';
      d.innerHTML = heart;
      d.append(clock(TRACKS[i].duration));
    });
    drawProgress();
  }

  function drawProgress() {
    const c = el.wave;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * ratio));
    const h = Math.max(1, Math.round(c.clientHeight * ratio));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext('2d');
    if (!g) return;
    g.clearRect(0, 0, w, h);
    const values = outlines[state.index];
    const step = w / values.length;
    const bar = Math.max(1, step * 0.55);
    const at = dragPos === null ? cur() : dragPos;
    const played = at / track().duration;
    const grad = g.createLinearGradient(0, 0, w, 0);
    grad.addColorStop(0, '#ecd9b0');
    grad.addColorStop(1, '#d6b26e');
    values.forEach((v, i) => {
      const bh = Math.max(2 * ratio, v * h * 0.92);
      g.fillStyle = (i + 0.5) / values.length <= played ? grad : 'rgba(255,255,255,.16)';
      const x = i * step + (step - bar) / 2;
      g.beginPath();
      if (g.roundRect) g.roundRect(x, (h - bh) / 2, bar, bh, bar / 2);
      else g.rect(x, (h - bh) / 2, bar, bh);
      g.fill();
    });
    showTime(at);
  }

  function showTime(at) {
    el.cur.textContent = clock(at);
    el.wave.setAttribute('aria-valuenow', String(Math.round(at)));
    el.wave.setAttribute('aria-valuetext', `${clock(at)} of ${clock(track().duration)}`);
  }

  // ---- wiring ----------------------------------------------------------------

  buildList();

  $('b-play').addEventListener('click', () => { sound.context(); actions.toggle(); });
  $('b-next').addEventListener('click', () => { sound.context(); actions.next(); });
  $('b-prev').addEventListener('click', () => { sound.context(); actions.prev(); });
  if (sound === element && navigator.mediaSession) {
    const on = (what, fn) => { try { navigator.mediaSession.setActionHandler(what, fn); } catch { /* unsupported action */ } };
    on('play', () => setPlaying(true));
    on('pause', () => setPlaying(false));
    on('nexttrack', actions.next);
    on('previoustrack', actions.prev);
  }
  $('b-like').addEventListener('click', like);
  el.discord.addEventListener('change', () => {
    state.discord = el.discord.checked;
    store.set('emberline.discord', state.discord);
    report();
  });

  const volume = $('volume');
  const volumeValue = $('volume-value');
  function showVolume() {
    volume.value = String(state.volume);
    volumeValue.textContent = String(state.volume);
  }
  volume.addEventListener('input', () => {
    state.volume = volumeOf(Number(volume.value));
    store.set('emberline.volume', state.volume);
    sound.volume(state.volume);
    showVolume();
  });
  showVolume();

  // dragging only previews the position; the seek happens on release
  const pointerPos = (e) => {
    const r = el.wave.getBoundingClientRect();
    return Math.min(Math.max((e.clientX - r.left) / r.width, 0), 1) * track().duration;
  };
  el.wave.addEventListener('pointerdown', (e) => {
    el.wave.setPointerCapture(e.pointerId);
    dragPos = pointerPos(e);
    drawProgress();
  });
  el.wave.addEventListener('pointermove', (e) => {
    if (dragPos === null) return;
    dragPos = pointerPos(e);
    drawProgress();
  });
  el.wave.addEventListener('pointerup', (e) => {
    if (dragPos === null) return;
    dragPos = null;
    seek(pointerPos(e));
  });
  el.wave.addEventListener('pointercancel', () => { dragPos = null; drawProgress(); });
  el.wave.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowRight') { seek(cur() + 5); e.preventDefault(); }
    if (e.key === 'ArrowLeft') { seek(cur() - 5); e.preventDefault(); }
  });

  document.addEventListener('keydown', (e) => {
    if (e.key !== ' ' || e.target.closest('button, input, a, [role="slider"]')) return;
    e.preventDefault();
    sound.context();
    actions.toggle();
  });
  // any gesture may unblock audio that was asked for without one (a remote "toggle")
  document.addEventListener('pointerdown', () => sound.unlock(), true);

  const mini = $('b-mini');
  if (bridge()) {
    mini.hidden = false;
    mini.addEventListener('click', () => {
      try { Promise.resolve(bridge().invoke('lm_mini', { open: true })).catch(() => {}); } catch { /* ignored */ }
    });
  }

  if (typeof window.__LM_APP_VERSION__ === 'string' && window.__LM_APP_VERSION__) {
    const v = $('app-version');
    v.textContent = `Lumora ${window.__LM_APP_VERSION__}`;
    v.hidden = false;
  }

  // ---- who is listening -----------------------------------------------------

  // The session cookie is HttpOnly: the page cannot read it, so it asks the
  // server who it is talking to.
  const listener = {
    name: $('listener'),
    label: $('listener-label'),
    signin: $('signin-link'),
    signout: $('signout'),
  };
  function showListener(name) {
    const signedIn = typeof name === 'string' && name !== '';
    listener.name.textContent = signedIn ? name : 'Not signed in';
    listener.name.dataset.state = signedIn ? 'in' : 'out';
    listener.label.hidden = !signedIn;
    listener.signin.hidden = signedIn;
    listener.signout.hidden = !signedIn;
  }
  fetch('/api/me', { credentials: 'same-origin', cache: 'no-store' })
    .then((r) => (r.ok ? r.json() : { name: null }))
    .then((me) => showListener(me && me.name), () => showListener(null));

  // ---- update hooks ----------------------------------------------------------

  const banner = $('update');
  window.LMAppUpdate = function (version) {
    $('update-text').textContent = `Lumora ${String(version)} is ready —`;
    banner.hidden = false;
  };
  $('update-go').addEventListener('click', () => { location.href = '/__app/update'; });
  $('update-close').addEventListener('click', () => { banner.hidden = true; });

  const toast = $('toast');
  let toastTimer = 0;
  window.LMAppNoUpdate = function () {
    toast.textContent = 'Lumora is up to date';
    toast.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => toast.classList.remove('show'), 3200);
  };

  // ---- clocks ----------------------------------------------------------------

  // Timers, not animation frames, move the song on: frames stop while the
  // window is hidden, and the music must not.
  setInterval(() => {
    if (!state.playing) return;
    if (cur() >= track().duration) select(state.index + 1);
    else if (dragPos === null) showTime(cur());
  }, 200);
  setInterval(() => { if (state.playing) report(); }, 1000);
  (function frame() {
    if (state.playing || dragPos !== null) drawProgress();
    requestAnimationFrame(frame);
  })();
  window.addEventListener('resize', drawProgress);

  render();
  report();
})();
