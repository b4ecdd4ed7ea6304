import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The build output directory can be chosen with KVT_CONSOLE_OUT_DIR or --outDir.
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  base: '/',
  build: {
    outDir: process.env.KVT_CONSOLE_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    // Pages are lazy chunks; keep the browser from preloading them with the main script.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    proxy: {
      '/server': process.env.KVT_DEV_SERVER || 'http://127.0.0.10:8080',
      '/api': process.env.KVT_DEV_SERVER || 'http://127.0.0.10:8080',
    },
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.js'],
    setupFiles: ['tests/support/setup.js'],
    testTimeout: 30000,
  },
})
